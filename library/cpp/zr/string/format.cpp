/*
 * Renders strings, booleans, numbers, pointers and time values under a placeholder's spec, and
 * gives TStringBuilder its growth and flush steps. A bare v on an integer is converted to decimal
 * directly; other integer specs, floating-point values and pointers become a printf format that
 * snprintf writes straight into builder memory. Text is padded and escaped here, while the quotes
 * around it are added by FormatImpl. Direct writes keep one order: Preallocate, fill, then Advance
 * by the length really written.
 */
#include "format.h"

#include <util/string/decimal.h>

#include <cstdio>
#include <cstring>

namespace NZR {

namespace {

// Values wider than int are cast to a long long type of the same signedness, so that they match
// one of the printf overloads exactly.
template <class T>
void FormatIntValue(TStringBuilderBase* builder, T value, TStringBuf spec, TStringBuf genericSpec)
{
    if (spec == TStringBuf("v")) {
        char buffer[MaxDecimalLength];
        builder->AppendString(TStringBuf(buffer, FormatDecimal(value, buffer)));
    } else if constexpr (sizeof(T) <= sizeof(int)) {
        NDetail::FormatValueViaSprintf(builder, value, spec, genericSpec);
    } else if constexpr (std::is_signed_v<T>) {
        NDetail::FormatValueViaSprintf(builder, static_cast<long long>(value), spec, genericSpec);
    } else {
        NDetail::FormatValueViaSprintf(builder, static_cast<unsigned long long>(value), spec, genericSpec);
    }
}

char HexDigit(int value) noexcept
{
    return "0123456789abcdef"[value & 0xF];
}

bool IsIntegerConversion(char ch) noexcept
{
    return ch == 'd' || ch == 'i' || ch == 'u' || ch == 'o' || ch == 'x' || ch == 'X';
}

bool IsLengthModifier(char ch) noexcept
{
    return ch == 'h' || ch == 'l' || ch == 'j' || ch == 'z' || ch == 't' || ch == 'L';
}

template <class T>
void FormatViaSprintfImpl(TStringBuilderBase* builder, T value, TStringBuf format, TStringBuf genericSpec)
{
    using NDetail::MaxFormatSize;
    // The spec holds 1 to 62 characters. With the percent sign, two extra letters at most (v to
    // llu, x to llx) and the NUL, that needs 66 of the 72 bytes.
    ZR_VERIFY(format.length() >= 1 && format.length() <= MaxFormatSize - 2);

    // "%", the placeholder without its quote flags, a trailing v replaced by the generic letters.
    char printfFormat[MaxFormatSize + 8];
    size_t length = 0;
    printfFormat[length++] = '%';
    for (char ch : format) {
        if (ch != 'q' && ch != 'Q') {
            printfFormat[length++] = ch;
        }
    }
    // Flags, width and precision stay in front: 5v with the generic d becomes %5d.
    if (printfFormat[length - 1] == 'v') {
        --length;
        ::memcpy(printfFormat + length, genericSpec.data(), genericSpec.size());
        length += genericSpec.size();
    } else if constexpr (std::is_integral_v<T> && sizeof(T) == sizeof(long long)) {
        char conversion = printfFormat[length - 1];
        bool hasModifier = false;
        // Scans only between the percent sign and the conversion; a modifier already there is kept
        // as it is.
        for (size_t index = 1; index + 1 < length; ++index) {
            hasModifier |= IsLengthModifier(printfFormat[index]);
        }
        if (IsIntegerConversion(conversion) && !hasModifier) {
            // Turns %x into %llx. Without this printf would read an unsigned int where a 64-bit
            // argument was passed.
            printfFormat[length - 1] = 'l';
            printfFormat[length++] = 'l';
            printfFormat[length++] = conversion;
        }
    }
    printfFormat[length] = '\0';

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    constexpr size_t FirstAttemptSize = 64;
    char* buffer = builder->Preallocate(FirstAttemptSize);
    // snprintf returns the full length without the NUL, even when it cuts the text. So 63
    // characters fit here, while 64 or more need the second, larger attempt.
    int resultSize = ::snprintf(buffer, FirstAttemptSize, printfFormat, value);
    if (resultSize >= static_cast<int>(FirstAttemptSize)) {
        buffer = builder->Preallocate(resultSize + 1);
        int secondResultSize = ::snprintf(buffer, resultSize + 1, printfFormat, value);
        ZR_VERIFY(resultSize == secondResultSize);
    }
#pragma GCC diagnostic pop
    // The NUL stays outside the advanced length. A negative result, which is how snprintf reports
    // an error, adds nothing.
    if (resultSize > 0) {
        builder->Advance(resultSize);
    }
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

void FormatValueViaSprintf(TStringBuilderBase* builder, int value, TStringBuf spec, TStringBuf genericSpec)
{
    FormatViaSprintfImpl(builder, value, spec, genericSpec);
}

void FormatValueViaSprintf(TStringBuilderBase* builder, unsigned int value, TStringBuf spec, TStringBuf genericSpec)
{
    FormatViaSprintfImpl(builder, value, spec, genericSpec);
}

void FormatValueViaSprintf(TStringBuilderBase* builder, long long value, TStringBuf spec, TStringBuf genericSpec)
{
    FormatViaSprintfImpl(builder, value, spec, genericSpec);
}

void FormatValueViaSprintf(TStringBuilderBase* builder, unsigned long long value, TStringBuf spec, TStringBuf genericSpec)
{
    FormatViaSprintfImpl(builder, value, spec, genericSpec);
}

void FormatValueViaSprintf(TStringBuilderBase* builder, double value, TStringBuf spec, TStringBuf genericSpec)
{
    FormatViaSprintfImpl(builder, value, spec, genericSpec);
}

void FormatValueViaSprintf(TStringBuilderBase* builder, const void* value, TStringBuf spec, TStringBuf genericSpec)
{
    FormatViaSprintfImpl(builder, value, spec, genericSpec);
}

// Qlv gives true, while 5lv gives false because the width digit ends the scan before the l.
bool HasLowerCaseFlag(TStringBuf spec) noexcept
{
    bool lowerCase = false;
    for (char ch : spec) {
        if (ch == 'l') {
            lowerCase = true;
        } else if (ch != 'q' && ch != 'Q') {
            break;
        }
    }
    return lowerCase;
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

void FormatValue(TStringBuilderBase* builder, TStringBuf value, TStringBuf spec)
{
    if (spec.empty()) {
        builder->AppendString(value);
        return;
    }

    // Leading flags: a minus sign (left alignment) and the quote flags, then the width.
    size_t position = 0;
    bool alignLeft = false;
    bool singleQuotes = false;
    bool doubleQuotes = false;
    for (; position < spec.size(); ++position) {
        char ch = spec[position];
        if (ch == '-') {
            alignLeft = true;
        } else if (ch == 'q') {
            singleQuotes = true;
        } else if (ch == 'Q') {
            doubleQuotes = true;
        } else {
            break;
        }
    }

    bool hasAlignment = false;
    int alignmentSize = 0;
    for (; position < spec.size() && spec[position] >= '0' && spec[position] <= '9'; ++position) {
        hasAlignment = true;
        alignmentSize = alignmentSize * 10 + (spec[position] - '0');
        // Checked after each digit, so the number is at most 1000000 before the next
        // multiplication and the int can't overflow.
        if (alignmentSize > 1000000) {
            builder->AppendString(TStringBuf("<alignment overflow>"));
            return;
        }
    }

    for (; position < spec.size(); ++position) {
        if (spec[position] == 'q') {
            singleQuotes = true;
        } else if (spec[position] == 'Q') {
            doubleQuotes = true;
        }
    }

    int padding = 0;
    if (hasAlignment) {
        // Clamping the size before the cast keeps a huge length from becoming a wrong int; being
        // above the largest width, it still yields no padding. Width 6 over two raw bytes gives 4
        // spaces.
        padding = std::max(0, alignmentSize - static_cast<int>(std::min<size_t>(value.size(), 1000001)));
    }

    if (!alignLeft) {
        builder->AppendChar(' ', padding);
    }

    if (singleQuotes || doubleQuotes) {
        // Works byte by byte, so each byte of a multibyte UTF-8 character gets its own hex escape.
        // A backslash in the value reaches the last branch and is not doubled.
        for (unsigned char ch : value) {
            if (ch == '\n') {
                builder->AppendString(TStringBuf("\\n"));
            } else if (ch == '\t') {
                builder->AppendString(TStringBuf("\\t"));
            } else if (ch < 0x20 || ch > 0x7E) {
                char* dst = builder->Preallocate(4);
                dst[0] = '\\';
                dst[1] = 'x';
                dst[2] = HexDigit(ch >> 4);
                dst[3] = HexDigit(ch);
                builder->Advance(4);
            } else if ((singleQuotes && ch == '\'') || (doubleQuotes && ch == '"')) {
                // Only the quote kind named by a flag is escaped, so an apostrophe under Qv stays
                // as it is.
                char* dst = builder->Preallocate(2);
                dst[0] = '\\';
                dst[1] = static_cast<char>(ch);
                builder->Advance(2);
            } else {
                builder->AppendChar(static_cast<char>(ch));
            }
        }
    } else {
        builder->AppendString(value);
    }

    if (alignLeft) {
        builder->AppendChar(' ', padding);
    }
}

void FormatValue(TStringBuilderBase* builder, const TString& value, TStringBuf spec)
{
    FormatValue(builder, TStringBuf(value), spec);
}

void FormatValue(TStringBuilderBase* builder, const char* value, TStringBuf spec)
{
    FormatValue(builder, TStringBuf(value), spec);
}

void FormatValue(TStringBuilderBase* builder, char value, TStringBuf spec)
{
    // Treated as a one-character string, so width, alignment and escaping work as they do for
    // text.
    FormatValue(builder, TStringBuf(&value, 1), spec);
}

void FormatValue(TStringBuilderBase* builder, bool value, TStringBuf spec)
{
    // Nothing but the l flag is read from the spec, so a width has no effect: 5v still gives True.
    if (NDetail::HasLowerCaseFlag(spec)) {
        builder->AppendString(value ? TStringBuf("true") : TStringBuf("false"));
    } else {
        builder->AppendString(value ? TStringBuf("True") : TStringBuf("False"));
    }
}

void FormatValue(TStringBuilderBase* builder, signed char value, TStringBuf spec)
{
    // Promoted to int so that the value prints as a number, not as the character with that code.
    FormatIntValue<int>(builder, value, spec, TStringBuf("d"));
}

void FormatValue(TStringBuilderBase* builder, short value, TStringBuf spec)
{
    FormatIntValue<int>(builder, value, spec, TStringBuf("d"));
}

void FormatValue(TStringBuilderBase* builder, int value, TStringBuf spec)
{
    FormatIntValue(builder, value, spec, TStringBuf("d"));
}

void FormatValue(TStringBuilderBase* builder, long value, TStringBuf spec)
{
    FormatIntValue(builder, value, spec, TStringBuf("ld"));
}

void FormatValue(TStringBuilderBase* builder, long long value, TStringBuf spec)
{
    FormatIntValue(builder, value, spec, TStringBuf("lld"));
}

void FormatValue(TStringBuilderBase* builder, unsigned char value, TStringBuf spec)
{
    FormatIntValue<unsigned>(builder, value, spec, TStringBuf("u"));
}

void FormatValue(TStringBuilderBase* builder, unsigned short value, TStringBuf spec)
{
    FormatIntValue<unsigned>(builder, value, spec, TStringBuf("u"));
}

void FormatValue(TStringBuilderBase* builder, unsigned int value, TStringBuf spec)
{
    FormatIntValue(builder, value, spec, TStringBuf("u"));
}

void FormatValue(TStringBuilderBase* builder, unsigned long value, TStringBuf spec)
{
    FormatIntValue(builder, value, spec, TStringBuf("lu"));
}

void FormatValue(TStringBuilderBase* builder, unsigned long long value, TStringBuf spec)
{
    FormatIntValue(builder, value, spec, TStringBuf("llu"));
}

void FormatValue(TStringBuilderBase* builder, double value, TStringBuf spec)
{
    // A bare v becomes %lf, which prints six decimals: 1.5 gives 1.500000. A precision in the spec
    // changes that, as in %.2f.
    NDetail::FormatValueViaSprintf(builder, value, spec, TStringBuf("lf"));
}

void FormatValue(TStringBuilderBase* builder, float value, TStringBuf spec)
{
    NDetail::FormatValueViaSprintf(builder, static_cast<double>(value), spec, TStringBuf("f"));
}

void FormatValue(TStringBuilderBase* builder, const void* value, TStringBuf spec)
{
    NDetail::FormatValueViaSprintf(builder, value, spec, TStringBuf("p"));
}

void FormatValue(TStringBuilderBase* builder, std::nullptr_t /*value*/, TStringBuf spec)
{
    NDetail::FormatValueViaSprintf(builder, static_cast<const void*>(nullptr), spec, TStringBuf("p"));
}

void FormatValue(TStringBuilderBase* builder, TDuration value, TStringBuf /*spec*/)
{
    // The spec is ignored, so a width does nothing. The nested Format appends to the same builder
    // and counts its own arguments from zero.
    Format(builder, "%vus", value.MicroSeconds());
}

void FormatValue(TStringBuilderBase* builder, TInstant value, TStringBuf /*spec*/)
{
    builder->AppendString(value.ToString());
}

////////////////////////////////////////////////////////////////////////////////

void TStringBuilder::DoReset()
{
    // Assigning a new string, rather than clearing, also gives Buffer_ a known state after Flush
    // has moved from it.
    Buffer_ = TString();
}

void TStringBuilder::DoPreallocate(size_t size)
{
    // The size is the new total length, not an amount to add. Resizing keeps the characters but
    // may move them, so Begin_ and End_ are set again and older pointers must not be used.
    auto& buffer = Buffer_.MutRef();
    buffer.resize(size);
    // The whole reserved area is usable.
    buffer.resize(buffer.capacity());
    Begin_ = buffer.data();
    End_ = Begin_ + buffer.size();
}

TString TStringBuilder::Flush()
{
    // Buffer_ spans its whole capacity, so it is first cut to the written length, then moved out.
    // Resetting any earlier would lose the text.
    Buffer_.resize(GetLength());
    TString result = std::move(Buffer_);
    Reset();
    return result;
}

} // namespace NZR
