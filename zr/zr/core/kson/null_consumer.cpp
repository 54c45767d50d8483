/*
 * Discards whatever a parser reports: the handlers have empty bodies and ignore their arguments,
 * so a parse into this consumer still checks the syntax but keeps nothing, not even a string view.
 */
#include "null_consumer.h"

#include <util/generic/singleton.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

void TNullKsonConsumer::OnStringScalar(TStringBuf /*value*/)
{ }

void TNullKsonConsumer::OnInt64Scalar(int64_t /*value*/)
{ }

void TNullKsonConsumer::OnUint64Scalar(uint64_t /*value*/)
{ }

void TNullKsonConsumer::OnDoubleScalar(double /*value*/)
{ }

void TNullKsonConsumer::OnBooleanScalar(bool /*value*/)
{ }

void TNullKsonConsumer::OnEntity()
{ }

void TNullKsonConsumer::OnBeginList()
{ }

void TNullKsonConsumer::OnListItem()
{ }

void TNullKsonConsumer::OnEndList()
{ }

void TNullKsonConsumer::OnBeginMap()
{ }

void TNullKsonConsumer::OnKeyedItem(TStringBuf /*key*/)
{ }

void TNullKsonConsumer::OnEndMap()
{ }

void TNullKsonConsumer::OnBeginAttributes()
{ }

void TNullKsonConsumer::OnEndAttributes()
{ }

void TNullKsonConsumer::OnRaw(TStringBuf /*kson*/, EKsonType /*type*/)
{ }

IKsonConsumer* GetNullKsonConsumer()
{
    // Singleton builds the object on the first call and owns it from then on, so callers share one
    // pointer and must not delete it.
    return Singleton<TNullKsonConsumer>();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
