#pragma once

// Adapters in front of an IAsyncKsonConsumer while attributes are written, so that absent
// attributes leave nothing behind.
// TAttributeFragmentConsumer takes the items of an attribute map fragment and wraps them
// in OnBeginAttributes (sent lazily before the first item) and OnEndAttributes (sent at
// destruction); with no item it sends nothing.
// TAttributeValueConsumer takes one attribute value and puts the key in front of it only
// when a value arrives; a value that arrives later as a future carries the key inside its
// result, and a null result writes neither key nor value.
// Plain objects, used by one thread at a time; the underlying consumer is not owned.

#include "async_consumer.h"

#include <util/generic/string.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TAttributeFragmentConsumer
    : public IAsyncKsonConsumer
{
public:
    explicit TAttributeFragmentConsumer(IAsyncKsonConsumer* underlyingConsumer);
    ~TAttributeFragmentConsumer();

    TAttributeFragmentConsumer(const TAttributeFragmentConsumer&) = delete;
    TAttributeFragmentConsumer& operator=(const TAttributeFragmentConsumer&) = delete;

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
    //! Empty bytes are dropped.
    void OnRaw(TStringBuf kson, EKsonType type) override;
    void OnRaw(TFuture<TKsonString> asyncStr) override;

private:
    IAsyncKsonConsumer* const UnderlyingConsumer_;
    bool HasAttributes_ = false;

    void Begin();
    void End();
};

////////////////////////////////////////////////////////////////////////////////

class TAttributeValueConsumer
    : public IAsyncKsonConsumer
{
public:
    TAttributeValueConsumer(IAsyncKsonConsumer* underlyingConsumer, TString key);

    TAttributeValueConsumer(const TAttributeValueConsumer&) = delete;
    TAttributeValueConsumer& operator=(const TAttributeValueConsumer&) = delete;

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
    //! With the key pending, forwards a future of the one-item map fragment key=value
    //! (an empty fragment when the value is null); the value must be a node.
    void OnRaw(TFuture<TKsonString> asyncStr) override;

private:
    IAsyncKsonConsumer* const UnderlyingConsumer_;
    const TString Key_;
    bool KeyPending_ = true;

    void ProduceKeyIfNeeded();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
