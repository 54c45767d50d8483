/*
 * Turns raw keys into KPath literal text and reads list-index tokens. ToKPathLiteral for text and
 * KPathJoin both write through AppendKPathLiteral, which asks IsSpecialCharacter what needs a
 * backslash. The tokenizer asks the same function when it resolves escapes, so a change to that
 * set affects both directions.
 */
#include "helpers.h"

#include <zr/zr/core/misc/error.h>

#include <util/string/cast.h>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

bool IsSpecialCharacter(char ch)
{
    switch (ch) {
        case '\\':
        case '/':
        case '@':
        case '*':
        case '&':
        case '[':
        case '{':
            return true;
        default:
            return false;
    }
}

void AppendKPathLiteral(TStringBuilderBase* builder, TStringBuf value)
{
    static constexpr char HexDigits[] = "0123456789abcdef";
    // One reservation for the common case of few escapes.
    (void)builder->Preallocate(value.size() + 16);
    for (char ch : value) {
        // Where char is signed, a byte such as 0xc3 would be negative and index HexDigits out of
        // bounds; as unsigned it gives 'c' and '3'.
        auto byte = static_cast<unsigned char>(ch);
        if (IsSpecialCharacter(ch)) {
            builder->AppendChar('\\');
            builder->AppendChar(ch);
        } else if (byte < 0x20 || byte > 0x7f) {
            builder->AppendChar('\\');
            builder->AppendChar('x');
            builder->AppendChar(HexDigits[byte >> 4]);
            builder->AppendChar(HexDigits[byte & 0x0f]);
        } else {
            builder->AppendChar(ch);
        }
    }
}

TString ToKPathLiteral(TStringBuf value)
{
    TStringBuilder builder;
    AppendKPathLiteral(&builder, value);
    return builder.Flush();
}

TString ToKPathLiteral(int64_t value)
{
    return ::ToString(value);
}

TStringBuf ExtractListIndex(TStringBuf token)
{
    // A token is cut at its first colon unless it starts with a digit: "p:q:r" gives "q:r", while
    // "1:2" stays whole. The result is a view into the caller's text.
    if (!token.empty() && (token[0] < '0' || token[0] > '9')) {
        auto colon = token.find(':');
        if (colon != TStringBuf::npos) {
            return token.substr(colon + 1);
        }
    }
    return token;
}

int ParseListIndex(TStringBuf token)
{
    try {
        // Conversion failures, overflow included, are replaced by one error that quotes the token.
        return FromString<int>(token);
    } catch (const std::exception&) {
        THROW_ERROR_EXCEPTION("Invalid list index %Qv", token);
    }
}

TString KPathJoin(const TString& path, TStringBuf literal)
{
    TStringBuilder builder;
    builder.AppendString(path);
    builder.AppendChar('/');
    AppendKPathLiteral(&builder, literal);
    return builder.Flush();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath
