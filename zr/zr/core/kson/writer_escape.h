#pragma once

// The text writer's string escaping (internal to TKsonWriter): which bytes go out as they
// are, the escaped form of the others, and the SSE2 scans that test sixteen bytes at once.
//
// Contract: a byte from 0x20 to 0x7E other than '"' and '\\' is plain and written as it
// is; any other byte is escaped by EscapeByte, whose form depends on the byte after it so
// that the text reads back to the same bytes. The quotes around a string are written by
// the callers of WriteEscaped and by TryPutShortPlainString itself. A function that puts
// bytes at `out` needs the room it names and writes nothing past it; loads read only the
// string's own bytes. Plain functions without state: any thread.
//
// All of it is defined here, for the writer's per-event paths: the tests of plain bytes
// and the short strings are inlined into them; the escaped form of a byte and the scan of
// a long string stay calls, off those paths, whose bodies the compiler still sees (so
// that the caller keeps its registers across them).

#include <util/generic/strbuf.h>
#include <util/system/compiler.h>

#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace NZR::NKson::NDetail {

////////////////////////////////////////////////////////////////////////////////

inline bool IsOctDigit(char ch)
{
    return ch >= '0' && ch <= '7';
}

inline bool IsHexDigit(char ch)
{
    return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
}

// Writes the escaped form of one byte that needs escaping; `next` is the byte after it
// (0 after the last one). Returns the number of bytes put into `buffer` (at most 4).
inline K_NO_INLINE int EscapeByte(unsigned char byte, char next, char* buffer)
{
    static constexpr char HexDigits[] = "0123456789ABCDEF";
    buffer[0] = '\\';
    switch (byte) {
        case '"':
            buffer[1] = '"';
            return 2;
        case '\\':
            buffer[1] = '\\';
            return 2;
        case '\r':
            buffer[1] = 'r';
            return 2;
        case '\n':
            buffer[1] = 'n';
            return 2;
        case '\t':
            buffer[1] = 't';
            return 2;
        default:
            break;
    }
    if (byte < 8 && !IsOctDigit(next)) {
        buffer[1] = static_cast<char>('0' + byte);
        return 2;
    }
    if (IsHexDigit(next)) {
        buffer[1] = static_cast<char>('0' + ((byte >> 6) & 7));
        buffer[2] = static_cast<char>('0' + ((byte >> 3) & 7));
        buffer[3] = static_cast<char>('0' + (byte & 7));
        return 4;
    }
    buffer[1] = 'x';
    buffer[2] = HexDigits[byte >> 4];
    buffer[3] = HexDigits[byte & 15];
    return 4;
}

// Bytes written as they are: 0x20 to 0x7E except the double quote and the backslash.
constexpr auto PlainBytes = [] {
    std::array<bool, 256> table{};
    for (int byte = 0x20; byte <= 0x7E; ++byte) {
        table[byte] = byte != '"' && byte != '\\';
    }
    return table;
}();

inline bool NeedsEscaping(unsigned char byte)
{
    return !PlainBytes[byte];
}

// Strings up to this long are escaped in place in the event's bytes (TEventOutput holds
// 512), longer ones in runs.
constexpr size_t MaxShortString = 32;

// A bit for each of the sixteen bytes of `bytes` that is written as it is. Adding 0x60
// moves 0x20-0x7E to 0x80-0xDE, the signed bytes below -33.
K_FORCE_INLINE unsigned PlainBytesMask(__m128i bytes)
{
    const __m128i printable = _mm_cmplt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(0x60)), _mm_set1_epi8(-33));
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, printable)));
}

K_FORCE_INLINE uint64_t Load64(const char* data)
{
    uint64_t value;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

K_FORCE_INLINE uint32_t Load32(const char* data)
{
    uint32_t value;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

// A string in quotes at `out` (room for MaxShortString + 2 bytes) when it has at most
// MaxShortString bytes and none of them needs escaping; returns the end, otherwise null
// (leaving scratch at `out`). The string is loaded in at most two runs of up to sixteen
// bytes that may overlap, each tested and stored as loaded; a string shorter than four
// bytes is tested as one word of its first, middle and last bytes padded with plain ones.
K_FORCE_INLINE char* TryPutShortPlainString(char* out, TStringBuf value)
{
    const char* const data = value.data();
    const size_t size = value.size();
    *out = '"';
    if (size >= 16) {
        if (size > MaxShortString) {
            return nullptr;
        }
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + size - 16));
        if ((PlainBytesMask(head) & PlainBytesMask(tail)) != 0xFFFF) {
            return nullptr;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1), head);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + size - 16), tail);
    } else if (size >= 8) {
        const uint64_t head = Load64(data);
        const uint64_t tail = Load64(data + size - 8);
        if (PlainBytesMask(_mm_set_epi64x(static_cast<long long>(tail), static_cast<long long>(head))) != 0xFFFF) {
            return nullptr;
        }
        std::memcpy(out + 1, &head, sizeof(head));
        std::memcpy(out + 1 + size - 8, &tail, sizeof(tail));
    } else if (size > 0) {
        // The upper half of the register is zero, which is no plain byte.
        uint64_t chunk;
        if (size >= 4) {
            chunk = Load32(data) | static_cast<uint64_t>(Load32(data + size - 4)) << 32;
        } else {
            chunk = 0x6161616161000000ull |
                static_cast<uint64_t>(static_cast<unsigned char>(data[0])) |
                static_cast<uint64_t>(static_cast<unsigned char>(data[size / 2])) << 8 |
                static_cast<uint64_t>(static_cast<unsigned char>(data[size - 1])) << 16;
        }
        if (PlainBytesMask(_mm_cvtsi64_si128(static_cast<long long>(chunk))) != 0xFF) {
            return nullptr;
        }
        if (size >= 4) {
            const auto head = static_cast<uint32_t>(chunk);
            const auto tail = static_cast<uint32_t>(chunk >> 32);
            std::memcpy(out + 1, &head, sizeof(head));
            std::memcpy(out + 1 + size - 4, &tail, sizeof(tail));
        } else {
            out[1] = static_cast<char>(chunk);
            out[1 + size / 2] = static_cast<char>(chunk >> 8);
            out[size] = static_cast<char>(chunk >> 16);
        }
    }
    out[size + 1] = '"';
    return out + size + 2;
}

// Hands a string in quotes and the byte after it to `output` as one event's bytes when
// TryPutShortPlainString takes the string; otherwise sends nothing and returns false.
// `output->Start()` lends room for MaxShortString + 3 bytes, `output->Send(n)` takes n.
template <class TOutput>
K_FORCE_INLINE bool TrySendShortPlainString(TOutput* output, TStringBuf value, char after)
{
    char* const begin = output->Start();
    char* const end = TryPutShortPlainString(begin, value);
    if (!end) {
        return false;
    }
    *end = after;
    output->Send(end + 1 - begin);
    return true;
}

// The most bytes PutQuotedShortString writes: each byte escaped in four, and the quotes.
constexpr size_t MaxQuotedShortString = 4 * MaxShortString + 2;

// A string of at most MaxShortString bytes in quotes, escaped, at `out` (room for
// MaxQuotedShortString bytes); returns the end. Byte by byte when a byte needs escaping.
K_FORCE_INLINE char* PutQuotedShortString(char* out, TStringBuf value)
{
    char* end = TryPutShortPlainString(out, value);
    if (!end) {
        end = out + 1;
        const char* const valueEnd = value.data() + value.size();
        for (const char* current = value.data(); current != valueEnd; ++current) {
            auto byte = static_cast<unsigned char>(*current);
            if (!NeedsEscaping(byte)) {
                *end++ = static_cast<char>(byte);
            } else {
                end += EscapeByte(byte, current + 1 != valueEnd ? current[1] : '\0', end);
            }
        }
        *end++ = '"';
    }
    return end;
}

// The first byte in [current, end) that needs escaping, or end; sixteen bytes at a time
// while that many are left.
inline K_NO_INLINE const char* FindEscaped(const char* current, const char* end)
{
    while (end - current >= 16) {
        const unsigned plain = PlainBytesMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(current)));
        if (plain != 0xFFFF) {
            return current + __builtin_ctz(~plain);
        }
        current += 16;
    }
    while (current != end && !NeedsEscaping(static_cast<unsigned char>(*current))) {
        ++current;
    }
    return current;
}

// `value` escaped, without quotes, to `stream` (anything with Write(data, size)): the runs
// of plain bytes as they are, each escaped byte on its own.
template <class TOutput>
K_FORCE_INLINE void WriteEscaped(TOutput* stream, TStringBuf value)
{
    const char* runBegin = value.data();
    const char* end = value.data() + value.size();
    for (const char* current = FindEscaped(runBegin, end); current != end; current = FindEscaped(current + 1, end)) {
        auto byte = static_cast<unsigned char>(*current);
        stream->Write(runBegin, current - runBegin);
        char next = current + 1 != end ? current[1] : '\0';
        char buffer[4];
        stream->Write(buffer, EscapeByte(byte, next, buffer));
        runBegin = current + 1;
    }
    stream->Write(runBegin, end - runBegin);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NDetail
