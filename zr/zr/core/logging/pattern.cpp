/*
 * Appends the parts of a log line to a formatter that the caller owns: zero-padded numbers, the
 * level letter and escaped text. Message text is tested 16 bytes at a time with SSE2, so a block
 * with nothing to escape is copied whole, and the other bytes share one escaping routine. The
 * caching formatter keeps the date text of the last second it saw and adds only the fraction on
 * each call.
 */
#include "pattern.h"

#include <emmintrin.h>

#include <ctime>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

constexpr TStringBuf TruncatedMarker = "...<message truncated>";
// A block is copied only while this many bytes are free: room for the marker and the
// fields that follow the message.
constexpr int MessageReserve = 256;
constexpr size_t BlockSize = 16;

void AppendDigits(TBaseFormatter* out, unsigned value, int width) noexcept
{
    // The width must not exceed 8. Digits are filled from the right, so 7 at width 3 gives "007",
    // and digits beyond the width are lost.
    char digits[8];
    for (int index = width - 1; index >= 0; --index) {
        digits[index] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out->AppendString(TStringBuf(digits, static_cast<size_t>(width)));
}

bool IsPrintable(unsigned char ch) noexcept
{
    return ch >= 0x20 && ch <= 0x7e;
}

void AppendEscapedByte(TBaseFormatter* out, unsigned char ch) noexcept
{
    static constexpr char HexDigits[] = "0123456789abcdef";
    if (IsPrintable(ch)) {
        // A backslash is printable too and is copied as it stands.
        out->AppendChar(static_cast<char>(ch));
    } else if (ch == '\t') {
        out->AppendChar('\\');
        out->AppendChar('t');
    } else if (ch == '\n') {
        out->AppendChar('\\');
        out->AppendChar('n');
    } else {
        out->AppendChar('\\');
        out->AppendChar('x');
        out->AppendChar(HexDigits[ch >> 4]);
        out->AppendChar(HexDigits[ch & 0xf]);
    }
}

// Whether all 16 bytes lie in 0x20-0x7E: as signed bytes, above 0x1F and below 0x7F
// (bytes from 0x80 up are negative).
bool IsPrintableBlock(const char* data) noexcept
{
    // The message may start at any address, so the load must be the unaligned one.
    auto block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    auto aboveControls = _mm_cmpgt_epi8(block, _mm_set1_epi8(0x1f));
    auto belowDelete = _mm_cmplt_epi8(block, _mm_set1_epi8(0x7f));
    // The mask has one bit per byte, so 0xffff means that all 16 passed both comparisons.
    return _mm_movemask_epi8(_mm_and_si128(aboveControls, belowDelete)) == 0xffff;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

void FormatDateTime(TBaseFormatter* out, TInstant instant)
{
    time_t seconds = static_cast<time_t>(instant.Seconds());
    struct tm localTime;
    ::localtime_r(&seconds, &localTime);
    // tm_year counts from 1900 and tm_mon from 0: 126 and 11 give "2026-12".
    AppendDigits(out, static_cast<unsigned>(localTime.tm_year + 1900), 4);
    out->AppendChar('-');
    AppendDigits(out, static_cast<unsigned>(localTime.tm_mon + 1), 2);
    out->AppendChar('-');
    AppendDigits(out, static_cast<unsigned>(localTime.tm_mday), 2);
    out->AppendChar(' ');
    AppendDigits(out, static_cast<unsigned>(localTime.tm_hour), 2);
    out->AppendChar(':');
    AppendDigits(out, static_cast<unsigned>(localTime.tm_min), 2);
    out->AppendChar(':');
    AppendDigits(out, static_cast<unsigned>(localTime.tm_sec), 2);
}

void FormatMilliseconds(TBaseFormatter* out, TInstant instant)
{
    // The division truncates: 123999 microseconds give "123", and 999999 give "999" rather than a
    // four-digit 1000.
    AppendDigits(out, static_cast<unsigned>(instant.MicroSecondsOfSecond() / 1000), 3);
}

void FormatMicroseconds(TBaseFormatter* out, TInstant instant)
{
    AppendDigits(out, static_cast<unsigned>(instant.MicroSecondsOfSecond()), 6);
}

void FormatLevel(TBaseFormatter* out, ELogLevel level)
{
    out->AppendChar(NLogging::FormatLevel(level));
}

void FormatMessage(TBaseFormatter* out, TStringBuf message)
{
    const char* current = message.data();
    const char* end = message.data() + message.size();
    while (end - current >= static_cast<ptrdiff_t>(BlockSize)) {
        // Checked before each block, because 16 bytes can grow to 64 when each becomes "\x" and
        // two digits. Even then 192 of the 256 bytes stay free.
        if (out->GetBytesRemaining() < MessageReserve) {
            out->AppendString(TruncatedMarker);
            return;
        }
        if (IsPrintableBlock(current)) {
            out->AppendString(TStringBuf(current, BlockSize));
        } else {
            for (size_t index = 0; index < BlockSize; ++index) {
                AppendEscapedByte(out, static_cast<unsigned char>(current[index]));
            }
        }
        current += BlockSize;
    }
    // The last 0 to 15 bytes take at most 60 and are not checked against the reserve. After a full
    // block at least 192 bytes were free, so 132 remain.
    for (; current < end; ++current) {
        AppendEscapedByte(out, static_cast<unsigned char>(*current));
    }
}

void FormatEscaped(TBaseFormatter* out, TStringBuf text)
{
    for (char ch : text) {
        AppendEscapedByte(out, static_cast<unsigned char>(ch));
    }
}

////////////////////////////////////////////////////////////////////////////////

void TCachingDateFormatter::Format(TBaseFormatter* out, TInstant instant, bool printMicroseconds)
{
    auto second = static_cast<int64_t>(instant.Seconds());
    // Any other second, earlier or later, formats anew. The reset comes first because appending
    // would otherwise continue after the old text.
    if (second != CachedSecond_) {
        Cached_.Reset();
        FormatDateTime(&Cached_, instant);
        CachedSecond_ = second;
    }
    out->AppendString(Cached_.GetBuffer());
    out->AppendChar(',');
    if (printMicroseconds) {
        FormatMicroseconds(out, instant);
    } else {
        FormatMilliseconds(out, instant);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
