#pragma once

// IAsyncKsonConsumer: a KSON consumer that also takes a raw value computed later, as a
// future of a KSON string. TAsyncKsonConsumerAdapter lets a producer written against it
// drive a plain IKsonConsumer, for event streams without such future values (a future
// value there is a contract violation and ends the process). One thread at a time.

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>

#include <zr/zr/core/actions/future.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

struct IAsyncKsonConsumer
    : public IKsonConsumer
{
    using IKsonConsumer::OnRaw;

    //! A raw value (a node or a fragment) that arrives later.
    virtual void OnRaw(TFuture<TKsonString> asyncStr) = 0;
};

////////////////////////////////////////////////////////////////////////////////

class TAsyncKsonConsumerAdapter
    : public IAsyncKsonConsumer
{
public:
    //! The underlying consumer is not owned and must outlive the adapter.
    explicit TAsyncKsonConsumerAdapter(IKsonConsumer* underlyingConsumer);

    using IAsyncKsonConsumer::OnRaw;

    void OnStringScalar(TStringBuf value) override;
    void OnInt64Scalar(int64_t value) override;
    void OnUint64Scalar(uint64_t value) override;
    void OnDoubleScalar(double value) override;
    void OnBooleanScalar(bool value) override;
    void OnEntity() override;
    void OnBeginList() override;
    void OnListItem() override;
    void OnEndList() override;
    void OnBeginMap() override;
    void OnKeyedItem(TStringBuf key) override;
    void OnEndMap() override;
    void OnBeginAttributes() override;
    void OnEndAttributes() override;
    void OnRaw(TStringBuf kson, EKsonType type) override;
    //! Not supported: ends the process.
    void OnRaw(TFuture<TKsonString> asyncStr) override;

private:
    IKsonConsumer* const UnderlyingConsumer_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
