/*
 * Converts names between underscore case and CamelCase one character at a time, and builds the
 * errors for enum texts that cannot be parsed. DecodeEnumValue chains both conversions and accepts
 * a text only if it comes back unchanged. Letters are recognised by ASCII range, so the locale
 * plays no part and other bytes pass through as they are.
 */
#include "enum.h"

#include <util/string/printf.h>

namespace NZR {

namespace {

bool IsAsciiUpper(char ch) noexcept
{
    return ch >= 'A' && ch <= 'Z';
}

bool IsAsciiLower(char ch) noexcept
{
    return ch >= 'a' && ch <= 'z';
}

bool IsAsciiAlpha(char ch) noexcept
{
    return IsAsciiUpper(ch) || IsAsciiLower(ch);
}

char ToAsciiUpper(char ch) noexcept
{
    return IsAsciiLower(ch) ? static_cast<char>(ch - 'a' + 'A') : ch;
}

char ToAsciiLower(char ch) noexcept
{
    return IsAsciiUpper(ch) ? static_cast<char>(ch - 'A' + 'a') : ch;
}

} // namespace

void UnderscoreCaseToCamelCase(TStringBuilderBase* builder, TStringBuf text)
{
    bool first = true;
    bool upper = true;
    for (char ch : text) {
        if (ch == '_') {
            upper = true;
        } else {
            if (upper) {
                // A digit has no upper case to mark the word start, so the underscore is kept:
                // abc_1 gives Abc_1, where Abc1 would convert back to abc1. At the very start of
                // the text nothing is added, so 1abc stays 1abc.
                if (!IsAsciiAlpha(ch) && !first) {
                    builder->AppendChar('_');
                }
                ch = ToAsciiUpper(ch);
            }
            builder->AppendChar(ch);
            upper = false;
        }
        first = false;
    }
}

TString UnderscoreCaseToCamelCase(TStringBuf text)
{
    TStringBuilder builder;
    UnderscoreCaseToCamelCase(&builder, text);
    return builder.Flush();
}

void CamelCaseToUnderscoreCase(TStringBuilderBase* builder, TStringBuf text)
{
    bool first = true;
    for (char ch : text) {
        if (IsAsciiUpper(ch)) {
            if (!first) {
                builder->AppendChar('_');
            }
            ch = ToAsciiLower(ch);
        }
        builder->AppendChar(ch);
        first = false;
    }
}

TString CamelCaseToUnderscoreCase(TStringBuf text)
{
    TStringBuilder builder;
    CamelCaseToUnderscoreCase(&builder, text);
    return builder.Flush();
}

TString DecodeEnumValue(TStringBuf text)
{
    auto camel = UnderscoreCaseToCamelCase(text);
    auto back = CamelCaseToUnderscoreCase(camel);
    // For foo__bar, camel is FooBar and back is foo_bar, so the text is refused and back becomes
    // the proposal.
    if (back != text) {
        throw TSimpleException(Format(
            "Enum value %Qv is not in a proper underscore case; did you mean %Qv?",
            text,
            back));
    }
    return camel;
}

namespace NDetail {

void ThrowMalformedEnumValueException(TStringBuf typeName, TStringBuf text)
{
    throw TSimpleException(Format("Error parsing %v value %Qv", typeName, text));
}

void ThrowUnknownEnumLiteralException(TStringBuf typeName, TStringBuf text)
{
    // The copies into TString supply the terminating null that %s needs, and these temporaries
    // live until Sprintf has returned.
    throw TSimpleException(Sprintf("Error parsing %s value %s", TString(typeName).c_str(), TString(text).Quote().c_str()));
}

} // namespace NDetail

} // namespace NZR
