// Fuzz target of the writers: any input the push parser accepts (the first byte picks
// node, list fragment or map fragment) is written in binary, text and pretty form and
// through the buffered binary writer, and every output must parse back to the same
// events.

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/str.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

using namespace NZR::NKson;

namespace {

// The canonical form: binary KSON with every NaN made the quiet NaN, so that a NaN that
// travels through text compares equal.
class TCanonicalWriter
    : public TBufferedBinaryKsonWriter
{
public:
    using TBufferedBinaryKsonWriter::TBufferedBinaryKsonWriter;

    void OnDoubleScalar(double value) override
    {
        TBufferedBinaryKsonWriter::OnDoubleScalar(std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value);
    }
};

TString Canonical(TStringBuf kson, EKsonType type)
{
    TStringStream stream;
    {
        TCanonicalWriter writer(&stream, type, /*enableRaw*/ false);
        ParseKsonStringBuffer(kson, type, &writer);
    }
    return stream.Str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    auto type = static_cast<EKsonType>(data[0] % 3);
    TStringBuf input(reinterpret_cast<const char*>(data) + 1, size - 1);

    TString expected;
    try {
        expected = Canonical(input, type);
    } catch (const NZR::TErrorException&) {
        return 0;
    }

    for (auto format : {EKsonFormat::Binary, EKsonFormat::Text, EKsonFormat::Pretty}) {
        TStringStream stream;
        TKsonWriter writer(&stream, format, type);
        ParseKsonStringBuffer(input, type, &writer);
        if (Canonical(stream.Str(), type) != expected) {
            std::abort();
        }
    }
    TStringStream buffered;
    {
        TBufferedBinaryKsonWriter writer(&buffered, type, /*enableRaw*/ false);
        ParseKsonStringBuffer(input, type, &writer);
    }
    if (Canonical(buffered.Str(), type) != expected) {
        std::abort();
    }
    return 0;
}
