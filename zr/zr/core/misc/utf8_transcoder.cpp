#include "utf8_transcoder.h"

#include <zr/zr/core/misc/error.h>

#include <cstdint>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Where the JSON format's options are described.
constexpr TStringBuf JsonFormatDocumentationUrl = "https://zr.docs/description/common/formats#json";

[[noreturn]] void ThrowUnsupportedSymbol()
{
    THROW_ERROR_EXCEPTION(
        EErrorCode::Generic,
        "Unicode symbols with codes greater than 255 are not supported. Please refer to %v "
        "and consider using encode_utf8=false in format options",
        JsonFormatDocumentationUrl);
}

} // namespace

TUtf8Transcoder::TUtf8Transcoder(bool enableEncoding)
    : EnableEncoding_(enableEncoding)
{ }

TStringBuf TUtf8Transcoder::Encode(TStringBuf input)
{
    if (!EnableEncoding_) {
        return input;
    }

    Buffer_.clear();
    bool copying = false;
    for (size_t index = 0; index < input.size(); ++index) {
        auto byte = static_cast<uint8_t>(input[index]);
        if (byte < 0x80) {
            if (copying) {
                Buffer_.push_back(static_cast<char>(byte));
            }
            continue;
        }
        if (!copying) {
            Buffer_.insert(Buffer_.end(), input.data(), input.data() + index);
            copying = true;
        }
        Buffer_.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        Buffer_.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }

    return copying ? TStringBuf(Buffer_.data(), Buffer_.size()) : input;
}

TStringBuf TUtf8Transcoder::Decode(TStringBuf input)
{
    if (!EnableEncoding_) {
        return input;
    }

    Buffer_.clear();
    bool copying = false;
    for (size_t index = 0; index < input.size(); ++index) {
        auto byte = static_cast<uint8_t>(input[index]);
        if (byte < 0x80) {
            if (copying) {
                Buffer_.push_back(static_cast<char>(byte));
            }
            continue;
        }
        // Only 110000xx lead bytes encode code points up to 255.
        if ((byte & 0xFC) != 0xC0 || index + 1 >= input.size()) {
            ThrowUnsupportedSymbol();
        }
        if (!copying) {
            Buffer_.insert(Buffer_.end(), input.data(), input.data() + index);
            copying = true;
        }
        auto next = static_cast<uint8_t>(input[++index]);
        Buffer_.push_back(static_cast<char>(((byte & 0x03) << 6) | (next & 0x3F)));
    }

    return copying ? TStringBuf(Buffer_.data(), Buffer_.size()) : input;
}

} // namespace NZR
