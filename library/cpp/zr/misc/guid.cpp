/*
 * Converts 128-bit ids to and from hexadecimal text and draws random ones. Writing goes through
 * WriteGuidToBuffer, which emits the parts from index 3 down to 0 using a table of digit pairs;
 * formatting into a string builder uses the same routine. Parsing walks the text once, fills the
 * parts in that same order, and hands the result over only when the whole text was accepted.
 */
#include "guid.h"

#include <library/cpp/zr/exception/exception.h>
#include <library/cpp/zr/string/format.h>

#include <util/string/printf.h>

#include <random>

namespace NZR {

namespace {

constexpr char HexDigits1[] = "0123456789abcdef";

struct THexPairs
{
    // Two digits per byte value and no terminator: Pairs[0x2f] is '2' then 'f'.
    char Pairs[256][2];

    constexpr THexPairs()
        : Pairs{}
    {
        for (int value = 0; value < 256; ++value) {
            Pairs[value][0] = HexDigits1[value >> 4];
            Pairs[value][1] = HexDigits1[value & 0xF];
        }
    }
};

constexpr THexPairs HexDigits2;

// Returns the position after the last digit. 0x12345 skips its zero top byte, writes 0x01 as "1",
// then "23" and "45"; zero stops at shift 0 and yields "0".
char* WritePart(char* ptr, uint32_t value) noexcept
{
    // Significant bytes from the most significant down; the first one with one digit when
    // it is below 0x10.
    int shift = 24;
    while (shift > 0 && ((value >> shift) & 0xFF) == 0) {
        shift -= 8;
    }
    uint32_t first = (value >> shift) & 0xFF;
    if (first < 0x10) {
        *ptr++ = HexDigits1[first];
    } else {
        *ptr++ = HexDigits2.Pairs[first][0];
        *ptr++ = HexDigits2.Pairs[first][1];
    }
    for (shift -= 8; shift >= 0; shift -= 8) {
        uint32_t byte = (value >> shift) & 0xFF;
        *ptr++ = HexDigits2.Pairs[byte][0];
        *ptr++ = HexDigits2.Pairs[byte][1];
    }
    return ptr;
}

} // namespace

TGuid TGuid::Create()
{
    // One generator per thread, seeded on that thread's first call, so calls need no lock.
    thread_local std::mt19937_64 Generator{std::random_device()()};
    return TGuid(Generator(), Generator());
}

bool TGuid::FromString(TStringBuf text, TGuid* result) noexcept
{
    TGuid guid;
    int partIndex = 3;
    uint64_t value = 0;
    bool groupEmpty = true;

    for (char ch : text) {
        if (ch == '-') {
            // Refuses an empty group and a fourth dash.
            if (groupEmpty || partIndex == 0) {
                return false;
            }
            guid.Parts32[partIndex--] = static_cast<uint32_t>(value);
            value = 0;
            groupEmpty = true;
            continue;
        }

        int digit;
        if (ch >= '0' && ch <= '9') {
            digit = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            digit = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            digit = ch - 'A' + 10;
        } else {
            return false;
        }
        value = value * 16 + digit;
        groupEmpty = false;
        // Checked after each digit, so value is at most 0xFFFFFFFF before the multiplication and
        // cannot overflow 64 bits. Leading zeros pass in any number.
        if (value > 0xFFFFFFFFULL) {
            return false;
        }
    }

    // Exactly three dashes must have been seen, and the last group needs a digit.
    if (partIndex != 0 || groupEmpty) {
        return false;
    }
    guid.Parts32[0] = static_cast<uint32_t>(value);
    *result = guid;
    return true;
}

TGuid TGuid::FromString(TStringBuf text)
{
    TGuid guid;
    if (!FromString(text, &guid)) {
        throw TSimpleException(Sprintf("Error parsing GUID \"%s\"", TString(text).c_str()));
    }
    return guid;
}

char* WriteGuidToBuffer(char* ptr, TGuid guid) noexcept
{
    ptr = WritePart(ptr, guid.Parts32[3]);
    *ptr++ = '-';
    ptr = WritePart(ptr, guid.Parts32[2]);
    *ptr++ = '-';
    ptr = WritePart(ptr, guid.Parts32[1]);
    *ptr++ = '-';
    ptr = WritePart(ptr, guid.Parts32[0]);
    return ptr;
}

void FormatValue(TStringBuilderBase* builder, TGuid value, TStringBuf /*spec*/)
{
    // Reserves for the longest form, then advances only by what was written.
    char* begin = builder->Preallocate(MaxGuidStringSize);
    char* end = WriteGuidToBuffer(begin, value);
    builder->Advance(end - begin);
}

TString ToString(TGuid guid)
{
    return ToStringViaBuilder(guid);
}

} // namespace NZR
