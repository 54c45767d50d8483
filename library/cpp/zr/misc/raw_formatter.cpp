/*
 * Appends strings, numbers and guids at the cursor of a fixed byte range, cutting what passes its
 * end. A number is first written at the left edge of its field and then moved right to make room
 * for padding. The prefixed hexadecimal form builds on the string and number routines, and a guid
 * falls back on the string routine when space is short.
 */
#include "raw_formatter.h"

#include <algorithm>
#include <cstring>

namespace NZR {

void TBaseFormatter::AppendString(TStringBuf string) noexcept
{
    // With a full buffer the count is zero and the cursor stays.
    size_t count = std::min<size_t>(string.size(), static_cast<size_t>(End_ - Cursor_));
    ::memcpy(Cursor_, string.data(), count);
    Cursor_ += count;
}

void TBaseFormatter::AppendString(const char* string) noexcept
{
    while (*string && Cursor_ < End_) {
        *Cursor_++ = *string++;
    }
}

void TBaseFormatter::AppendNumber(uint64_t number, int radix, int width) noexcept
{
    char* const start = Cursor_;
    int digits = 0;

    if (radix == 16) {
        // Hex digits are counted first so that they can be written from the most significant down;
        // zero still counts as one.
        int count = 1;
        for (uint64_t rest = number >> 4; rest != 0; rest >>= 4) {
            ++count;
        }
        for (int index = count - 1; index >= 0 && start + digits < End_; --index) {
            int digit = (number >> (4 * index)) & 0xF;
            start[digits++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        }
    } else {
        // Least significant first, then reversed: a short buffer keeps the low digits.
        do {
            int digit = static_cast<int>(number % radix);
            if (start + digits < End_) {
                start[digits++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
            }
            number /= radix;
        } while (number > 0);
        // With two bytes left, 12345 has stored '5' and '4', which become "45" here.
        std::reverse(start, start + digits);
    }

    if (digits < width) {
        int shift = width - digits;
        // Move the digits right by `shift`, dropping what would fall past the end.
        for (int index = digits - 1; index >= 0; --index) {
            // The loop starts at the last digit, so no digit is overwritten before it has moved.
            if (start + index + shift < End_) {
                start[index + shift] = start[index];
            }
        }
        for (int index = 0; index < shift && start + index < End_; ++index) {
            start[index] = ' ';
        }
        Cursor_ = start + std::min<ptrdiff_t>(width, End_ - start);
    } else {
        Cursor_ = start + digits;
    }
}

void TBaseFormatter::AppendNumberAsHexWithPadding(uint64_t number, int width) noexcept
{
    char* const start = Cursor_;
    AppendString(TStringBuf("0x"));
    AppendNumber(number, 16, 0);
    // The width covers the "0x" too: 255 in width 14 is four characters moved right by ten.
    if (Cursor_ < start + width) {
        ptrdiff_t written = Cursor_ - start;
        ptrdiff_t target = std::min<ptrdiff_t>(width, End_ - start);
        ptrdiff_t shift = width - written;
        for (ptrdiff_t index = written - 1; index >= 0; --index) {
            if (index + shift < target) {
                start[index + shift] = start[index];
            }
        }
        for (ptrdiff_t index = 0; index < shift && index < target; ++index) {
            start[index] = ' ';
        }
        Cursor_ = start + target;
    }
}

void TBaseFormatter::AppendGuid(TGuid guid) noexcept
{
    // With at least 35 bytes left (MaxGuidStringSize) the longest guid fits and is written in
    // place. Otherwise a stack buffer takes the full text and AppendString cuts it.
    if (GetBytesRemaining() > 34) {
        Cursor_ = WriteGuidToBuffer(Cursor_, guid);
    } else {
        char buffer[MaxGuidStringSize];
        char* end = WriteGuidToBuffer(buffer, guid);
        AppendString(TStringBuf(buffer, end));
    }
}

} // namespace NZR
