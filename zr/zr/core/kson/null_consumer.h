#pragma once

// TNullKsonConsumer accepts every event and does nothing, including OnRaw of bytes that
// are not KSON. It has no state, so any number of threads may feed one instance;
// GetNullKsonConsumer returns the process-wide instance.

#include <library/cpp/zr/kson/consumer.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TNullKsonConsumer
    : public virtual IKsonConsumer
{
public:
    using IKsonConsumer::OnRaw;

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
};

//! The process-wide null consumer.
IKsonConsumer* GetNullKsonConsumer();

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
