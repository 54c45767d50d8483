#pragma once

// TAttributeConsumer: a KSON consumer that fills an attribute dictionary from a map (or a
// map fragment): every top-level key becomes an attribute whose whole value is captured,
// unparsed, as binary KSON. Begin/end of the map and of an attribute map at that level are
// transparent; a scalar, entity or list there throws "Attributes can only be set from a
// map". Used by one thread at a time; the dictionary is not owned.

#include "public.h"

#include <zr/zr/core/kson/forwarding_consumer.h>
#include <zr/zr/core/kson/writer.h>

#include <util/stream/str.h>

#include <memory>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TAttributeConsumer
    : public NKson::TForwardingKsonConsumer
{
public:
    //! The dictionary must outlive the consumer.
    explicit TAttributeConsumer(IAttributeDictionary* attributes);
    ~TAttributeConsumer() override;

    TAttributeConsumer(const TAttributeConsumer&) = delete;
    TAttributeConsumer& operator=(const TAttributeConsumer&) = delete;

protected:
    void OnMyStringScalar(TStringBuf value) override;
    void OnMyInt64Scalar(int64_t value) override;
    void OnMyUint64Scalar(uint64_t value) override;
    void OnMyDoubleScalar(double value) override;
    void OnMyBooleanScalar(bool value) override;
    void OnMyEntity() override;
    void OnMyBeginList() override;

    void OnMyKeyedItem(TStringBuf key) override;
    void OnMyBeginMap() override;
    void OnMyEndMap() override;
    void OnMyBeginAttributes() override;
    void OnMyEndAttributes() override;

private:
    IAttributeDictionary* const Attributes_;
    TStringStream Output_;
    // Present only while a value is captured.
    std::unique_ptr<NKson::TBufferedBinaryKsonWriter> Writer_;

    [[noreturn]] static void ThrowMapExpected();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
