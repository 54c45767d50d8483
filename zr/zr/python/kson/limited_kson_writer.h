#pragma once

// TLimitedKsonWriter writes the events it receives into a byte string with a KSON
// writer and stops once the output reaches a byte limit, keeping the output
// well-formed: open containers are closed, a written key or attribute block gets its
// value, strings are cut to the bytes left. One thread at a time.

#include <zr/zr/core/kson/writer.h>

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/memory/intrusive_ptr.h>

#include <util/generic/string.h>

#include <cstdint>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

class TLimitedKsonWriter
    : public NKson::IKsonConsumer
{
public:
    TLimitedKsonWriter(int64_t limit, NKson::EKsonFormat format);
    ~TLimitedKsonWriter() override;

    const TString& GetResult() const;

    using NKson::IKsonConsumer::OnRaw;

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
    void OnRaw(TStringBuf kson, NKson::EKsonType type) override;

private:
    class TImpl;
    std::unique_ptr<TImpl> Impl_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
