#include "utf8_transcoder.h"

#include <zr/zr/core/misc/error.h>

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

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

// The index of the first byte of 0x80 or above, or the size when there is none: sixteen
// bytes at a time, since most strings are plain ASCII and come back unchanged.
size_t FindNonAscii(TStringBuf input)
{
    const char* data = input.data();
    size_t size = input.size();
    size_t index = 0;
    for (; index + 16 <= size; index += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
        if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(bytes))) {
            return index + __builtin_ctz(mask);
        }
    }
    // Then words of eight bytes; a tail shorter than a word is tested with the last eight
    // bytes of the string when it has that many. The byte loop finds the place.
    constexpr uint64_t HighBits = 0x8080808080808080ull;
    uint64_t word;
    for (; index + 8 <= size; index += 8) {
        std::memcpy(&word, data + index, sizeof(word));
        if (word & HighBits) {
            break;
        }
    }
    if (index < size && size >= 8 && index + 8 > size) {
        std::memcpy(&word, data + size - 8, sizeof(word));
        if (!(word & HighBits)) {
            return size;
        }
    }
    for (; index < size; ++index) {
        if (static_cast<uint8_t>(data[index]) >= 0x80) {
            return index;
        }
    }
    return size;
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

    size_t first = FindNonAscii(input);
    if (first == input.size()) {
        return input;
    }
    Buffer_.clear();
    bool copying = false;
    for (size_t index = first; index < input.size(); ++index) {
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

    size_t first = FindNonAscii(input);
    if (first == input.size()) {
        return input;
    }
    Buffer_.clear();
    bool copying = false;
    for (size_t index = first; index < input.size(); ++index) {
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
