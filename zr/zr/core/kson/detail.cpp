/*
 * Numeric text is converted in two stages: a quick reader handles the common short forms, and
 * whatever it declines goes to FromString, which decides the outcome. A false result from a quick
 * reader therefore means "not handled here", not "invalid". The error builders keep messages
 * readable by cutting long literals and adding a hint for a likely mistake.
 */
#include "detail.h"

#include <library/cpp/zr/kson_string/string.h>

#include <util/string/cast.h>
#include <util/string/escape.h>

#include <charconv>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TError CreateLiteralError(ETokenType type, const char* data, size_t size)
{
    static constexpr size_t MaxLiteralLengthInError = 100;
    // Literals of up to 99 bytes are quoted whole; from 100 bytes on, the first 100 are shown with
    // a truncation mark, so huge input cannot swell the message.
    if (size < MaxLiteralLengthInError) {
        return TError("Failed to parse %v literal %Qv", type, TStringBuf(data, size));
    }
    return TError("Failed to parse %v literal \"%v...<literal truncated>\"",
        type,
        TStringBuf(data, MaxLiteralLengthInError));
}

TError CreateStrayByteError(char ch)
{
    // A stray semicolon often means that a list fragment was parsed as a single node, hence the
    // hint about the type.
    if (ch == ';') {
        return TError("Stray %Qv found; maybe you should use kson_type = %Qlv", ch, EKsonType::ListFragment);
    }
    return TError("Stray %Qv found", ch);
}

namespace NDetail {

void UnescapeKsonString(const char* data, size_t size, TString* result)
{
    UnescapeCImpl(data, size, *result);
}

namespace {

// Up to 18 decimal digits never overflow a signed 64-bit value, up to 19 never an
// unsigned one.
constexpr size_t MaxQuickDigits = 18;
// The largest 19-digit number is just under 10^19, below 2^64 at about 1.8 * 10^19. The signed
// limit, about 9.2 * 10^18, is already within 19 digits, so that side stops at 18.
constexpr size_t MaxQuickUnsignedDigits = 19;

// Digits with one optional leading sign ('-' only when #allowMinus, which also limits
// the digits to the signed count).
bool TryQuickInteger(TStringBuf text, bool allowMinus, bool* negative, uint64_t* magnitude)
{
    const char* current = text.data();
    const char* end = current + text.size();
    *negative = false;
    if (current != end && (*current == '+' || (allowMinus && *current == '-'))) {
        *negative = *current == '-';
        ++current;
    }
    size_t digits = end - current;
    // The length check comes before the loop and makes overflow checks inside it needless. Leading
    // zeros count as digits, so a small number padded with them may still take the slow path.
    if (digits == 0 || digits > (allowMinus ? MaxQuickDigits : MaxQuickUnsignedDigits)) {
        return false;
    }
    uint64_t value = 0;
    for (; current != end; ++current) {
        // A byte below '0' wraps to a huge unsigned value, so the single comparison rejects bytes
        // on both sides of the digit range.
        unsigned digit = static_cast<unsigned char>(*current) - '0';
        if (digit > 9) {
            return false;
        }
        value = value * 10 + digit;
    }
    *magnitude = value;
    return true;
}

const char* SkipDigits(const char* current, const char* end)
{
    // Whole groups of eight are taken only while eight bytes remain, which keeps the read inside
    // the text. For "12345678901.5" one group is skipped, then the byte loop passes "901" and
    // stops at the point.
    while (end - current >= 8) {
        const unsigned digits = CountLeadingDigits(current);
        current += digits;
        if (digits < 8) {
            return current;
        }
    }
    while (current != end && IsDigitChar(*current)) {
        ++current;
    }
    return current;
}

// [+-]digits[.digits][(e|E)[+-]digits]: the forms both readers take alike.
bool TryQuickDouble(TStringBuf text, double* result)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* current = begin;
    // std::from_chars accepts a leading minus but no plus, so begin moves past the plus and stays
    // on the minus.
    if (current != end && *current == '+') {
        ++begin;
        ++current;
    } else if (current != end && *current == '-') {
        ++current;
    }
    const char* digits = current;
    current = SkipDigits(current, end);
    if (current == digits) {
        return false;
    }
    if (current != end && *current == '.') {
        digits = ++current;
        current = SkipDigits(current, end);
        // Digits are required on both sides of the point, so "1." and ".5" are left to FromString,
        // as are words such as "nan".
        if (current == digits) {
            return false;
        }
    }
    if (current != end && (*current == 'e' || *current == 'E')) {
        ++current;
        if (current != end && (*current == '+' || *current == '-')) {
            ++current;
        }
        digits = current;
        current = SkipDigits(current, end);
        if (current == digits) {
            return false;
        }
    }
    if (current != end) {
        return false;
    }
    auto [pointer, code] = std::from_chars(begin, end, *result);
    // An out-of-range value also returns false, leaving that case to FromString.
    return code == std::errc() && pointer == end;
}

} // namespace

template <>
int64_t ConvertNumericText<int64_t>(TStringBuf text)
{
    bool negative;
    uint64_t magnitude;
    if (TryQuickInteger(text, /*allowMinus*/ true, &negative, &magnitude)) {
        // The magnitude is below 10^18, so neither the cast nor the negation can overflow. The
        // lowest int64_t has 19 digits and goes through FromString.
        return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    }
    return FromString<int64_t>(text);
}

template <>
uint64_t ConvertNumericText<uint64_t>(TStringBuf text)
{
    bool negative;
    uint64_t magnitude;
    // A leading minus is not taken by the quick path here, so such text is left to FromString.
    if (TryQuickInteger(text, /*allowMinus*/ false, &negative, &magnitude)) {
        return magnitude;
    }
    return FromString<uint64_t>(text);
}

template <>
double ConvertNumericText<double>(TStringBuf text)
{
    double result;
    if (TryQuickDouble(text, &result)) {
        return result;
    }
    return FromString<double>(text);
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
