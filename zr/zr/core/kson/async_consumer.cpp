/*
 * Forwards KSON events one for one, in call order and within the caller's own call, to the
 * consumer given at construction. The adapter has no state besides that pointer, so it checks
 * neither nesting nor order and leaves both to the receiver. The one event it cannot pass on is a
 * raw value held in a future, for which a plain IKsonConsumer has no call.
 */
#include "async_consumer.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TAsyncKsonConsumerAdapter::TAsyncKsonConsumerAdapter(IKsonConsumer* underlyingConsumer)
    : UnderlyingConsumer_(underlyingConsumer)
{ }

// The view is passed on without a copy, so the caller's bytes must stay valid during the call.
void TAsyncKsonConsumerAdapter::OnStringScalar(TStringBuf value)
{
    UnderlyingConsumer_->OnStringScalar(value);
}

void TAsyncKsonConsumerAdapter::OnInt64Scalar(int64_t value)
{
    UnderlyingConsumer_->OnInt64Scalar(value);
}

void TAsyncKsonConsumerAdapter::OnUint64Scalar(uint64_t value)
{
    UnderlyingConsumer_->OnUint64Scalar(value);
}

void TAsyncKsonConsumerAdapter::OnDoubleScalar(double value)
{
    UnderlyingConsumer_->OnDoubleScalar(value);
}

void TAsyncKsonConsumerAdapter::OnBooleanScalar(bool value)
{
    UnderlyingConsumer_->OnBooleanScalar(value);
}

void TAsyncKsonConsumerAdapter::OnEntity()
{
    UnderlyingConsumer_->OnEntity();
}

void TAsyncKsonConsumerAdapter::OnBeginList()
{
    UnderlyingConsumer_->OnBeginList();
}

void TAsyncKsonConsumerAdapter::OnListItem()
{
    UnderlyingConsumer_->OnListItem();
}

void TAsyncKsonConsumerAdapter::OnEndList()
{
    UnderlyingConsumer_->OnEndList();
}

void TAsyncKsonConsumerAdapter::OnBeginMap()
{
    UnderlyingConsumer_->OnBeginMap();
}

void TAsyncKsonConsumerAdapter::OnKeyedItem(TStringBuf key)
{
    UnderlyingConsumer_->OnKeyedItem(key);
}

void TAsyncKsonConsumerAdapter::OnEndMap()
{
    UnderlyingConsumer_->OnEndMap();
}

void TAsyncKsonConsumerAdapter::OnBeginAttributes()
{
    UnderlyingConsumer_->OnBeginAttributes();
}

void TAsyncKsonConsumerAdapter::OnEndAttributes()
{
    UnderlyingConsumer_->OnEndAttributes();
}

void TAsyncKsonConsumerAdapter::OnRaw(TStringBuf kson, EKsonType type)
{
    UnderlyingConsumer_->OnRaw(kson, type);
}

// Aborts even when the future is already set, because its value is not looked at.
void TAsyncKsonConsumerAdapter::OnRaw(TFuture<TKsonString> /*asyncStr*/)
{
    ZR_ABORT();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
