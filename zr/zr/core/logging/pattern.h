#pragma once

// The pieces of a formatted log record: local date and time (cached per second), the
// fraction of the second, and escaped text. Every function appends to a TBaseFormatter,
// whose appends stop silently at its end, so nothing here allocates or fails.
//
//   TCachingDateFormatter dates;
//   dates.Format(&out, instant, /*printMicroseconds*/ true);  // 2026-12-15 16:22:01,123456
//   FormatMessage(&out, message);                            // a\tb -> a\\tb
//
// A TCachingDateFormatter belongs to one thread.

#include <library/cpp/zr/misc/raw_formatter.h>

#include <library/cpp/zr/logging/logger.h>

#include <util/datetime/base.h>

#include <cstdint>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

// YYYY-MM-DD HH:MM:SS in the process's local time zone.
void FormatDateTime(TBaseFormatter* out, TInstant instant);
// The milliseconds within the second, 3 digits.
void FormatMilliseconds(TBaseFormatter* out, TInstant instant);
// The microseconds within the second, 6 digits.
void FormatMicroseconds(TBaseFormatter* out, TInstant instant);
// The level's letter ("?TDIWEAF?" by value).
void FormatLevel(TBaseFormatter* out, ELogLevel level);

// The message with TAB and LF as "\t" and "\n" and every byte outside 0x20-0x7E as "\x"
// and two lower-case hex digits. Bytes go 16 at a time; a block is copied only while at
// least 256 bytes are free, otherwise the text ends with "...<message truncated>".
void FormatMessage(TBaseFormatter* out, TStringBuf message);
// The same escaping, byte by byte and without the truncation marker: for the other
// text fields of a line (category, thread name, source file).
void FormatEscaped(TBaseFormatter* out, TStringBuf text);

// The date-time text of one second, formatted again only when the second changes.
class TCachingDateFormatter
{
public:
    // The date and time, ",", then 6 digits of microseconds or 3 of milliseconds.
    void Format(TBaseFormatter* out, TInstant instant, bool printMicroseconds = true);

private:
    // The second whose text Cached_ holds; none before the first call.
    int64_t CachedSecond_ = -1;
    TRawFormatter<64> Cached_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
