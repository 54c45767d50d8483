/*
 * Turns a stream of KSON events into one SetKson call per top-level key. Each key event installs a
 * new binary writer and forwards the events of its value there, so nothing nested reaches the
 * other handlers. When the value ends, the callback stores the captured bytes and clears Output_,
 * which successive keys share.
 */
#include "attribute_consumer.h"
#include "attributes.h"

#include <zr/zr/core/misc/error.h>

namespace NZR::NKTree {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

TAttributeConsumer::TAttributeConsumer(IAttributeDictionary* attributes)
    : Attributes_(attributes)
{ }

// A value still being captured (its producer threw) is dropped with the writer.
TAttributeConsumer::~TAttributeConsumer() = default;

void TAttributeConsumer::ThrowMapExpected()
{
    THROW_ERROR_EXCEPTION("Attributes can only be set from a map");
}

void TAttributeConsumer::OnMyStringScalar(TStringBuf /*value*/)
{
    ThrowMapExpected();
}

void TAttributeConsumer::OnMyInt64Scalar(int64_t /*value*/)
{
    ThrowMapExpected();
}

void TAttributeConsumer::OnMyUint64Scalar(uint64_t /*value*/)
{
    ThrowMapExpected();
}

void TAttributeConsumer::OnMyDoubleScalar(double /*value*/)
{
    ThrowMapExpected();
}

void TAttributeConsumer::OnMyBooleanScalar(bool /*value*/)
{
    ThrowMapExpected();
}

void TAttributeConsumer::OnMyEntity()
{
    ThrowMapExpected();
}

void TAttributeConsumer::OnMyBeginList()
{
    ThrowMapExpected();
}

void TAttributeConsumer::OnMyKeyedItem(TStringBuf key)
{
    Writer_ = std::make_unique<TBufferedBinaryKsonWriter>(&Output_, EKsonType::Node, /*enableRaw*/ true);
    // The key is copied because the callback runs only after the whole value has been read, when
    // the caller's buffer may be gone.
    Forward(Writer_.get(), [this, key = TString(key)] {
        // Flushing first moves bytes still buffered in the writer into Output_, which is read
        // below.
        Writer_->Flush();
        Writer_.reset();
        TKsonString value(Output_.Str(), EKsonType::Node);
        Output_.Clear();
        Attributes_->SetKson(key, value);
    });
}

void TAttributeConsumer::OnMyBeginMap()
{ }

void TAttributeConsumer::OnMyEndMap()
{ }

void TAttributeConsumer::OnMyBeginAttributes()
{ }

void TAttributeConsumer::OnMyEndAttributes()
{ }

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
