/*
 * Converts between punctuation characters, token kinds and text, and builds the tagged token
 * value. A token's type decides which one of its fields is meaningful: constructors set the two
 * together, and getters check the type before reading. A type mismatch formats the token itself
 * into the message through ToString, which branches on the type and calls the matching getter, so
 * that inner check cannot fail.
 */
#include "token.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <util/string/cast.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

ETokenType CharToTokenType(char ch)
{
    switch (ch) {
        case ';': return ETokenType::Semicolon;
        case '=': return ETokenType::Equals;
        case '#': return ETokenType::Hash;
        case '[': return ETokenType::LeftBracket;
        case ']': return ETokenType::RightBracket;
        case '{': return ETokenType::LeftBrace;
        case '}': return ETokenType::RightBrace;
        case '<': return ETokenType::LeftAngle;
        case '>': return ETokenType::RightAngle;
        case '(': return ETokenType::LeftParenthesis;
        case ')': return ETokenType::RightParenthesis;
        case '+': return ETokenType::Plus;
        case ':': return ETokenType::Colon;
        case ',': return ETokenType::Comma;
        case '/': return ETokenType::Slash;
        // Letters, digits, spaces and quotes land here as well, so this result means "not
        // punctuation" rather than the end of the input.
        default: return ETokenType::EndOfStream;
    }
}

char TokenTypeToChar(ETokenType type)
{
    switch (type) {
        case ETokenType::Semicolon: return ';';
        case ETokenType::Equals: return '=';
        case ETokenType::Hash: return '#';
        case ETokenType::LeftBracket: return '[';
        case ETokenType::RightBracket: return ']';
        case ETokenType::LeftBrace: return '{';
        case ETokenType::RightBrace: return '}';
        case ETokenType::LeftAngle: return '<';
        case ETokenType::RightAngle: return '>';
        case ETokenType::LeftParenthesis: return '(';
        case ETokenType::RightParenthesis: return ')';
        case ETokenType::Plus: return '+';
        case ETokenType::Colon: return ':';
        case ETokenType::Comma: return ',';
        case ETokenType::Slash: return '/';
        // Takes the value kinds, EndOfStream and numbers outside the enum, none of which has a
        // character.
        default: ZR_ABORT();
    }
}

TString TokenTypeToString(ETokenType type)
{
    return TString(1, TokenTypeToChar(type));
}

////////////////////////////////////////////////////////////////////////////////

const TToken TToken::EndOfStream;

TToken::TToken() = default;

TToken::TToken(ETokenType type)
    : Type_(type)
{
    switch (type) {
        case ETokenType::String:
        case ETokenType::Int64:
        case ETokenType::Uint64:
        case ETokenType::Double:
        case ETokenType::Boolean:
            // A value kind without a value would let a getter pass its check and return a default
            // such as 0.
            ZR_ABORT();
        default:
            break;
    }
}

// Keeps only a view of the bytes. Wrap literals in TStringBuf at the call: a bare char pointer
// would convert to bool and select that overload.
TToken::TToken(TStringBuf stringValue)
    : Type_(ETokenType::String)
    , StringValue_(stringValue)
{ }

TToken::TToken(int64_t int64Value)
    : Type_(ETokenType::Int64)
    , Int64Value_(int64Value)
{ }

TToken::TToken(uint64_t uint64Value)
    : Type_(ETokenType::Uint64)
    , Uint64Value_(uint64Value)
{ }

TToken::TToken(double doubleValue)
    : Type_(ETokenType::Double)
    , DoubleValue_(doubleValue)
{ }

TToken::TToken(bool booleanValue)
    : Type_(ETokenType::Boolean)
    , BooleanValue_(booleanValue)
{ }

void TToken::Reset()
{
    *this = TToken();
}

void TToken::ExpectType(ETokenType expectedType) const
{
    if (Type_ == expectedType) {
        return;
    }
    // Handled apart because the text form of this token is empty and would show up as "" in the
    // message below.
    if (Type_ == ETokenType::EndOfStream) {
        THROW_ERROR_EXCEPTION("Unexpected end of stream; expected type is %Qlv", expectedType);
    }
    THROW_ERROR_EXCEPTION("Unexpected token %Qv of type %Qlv; expected type is %Qlv",
        *this,
        Type_,
        expectedType);
}

TStringBuf TToken::GetStringValue() const
{
    // The check comes first because the fields of other kinds keep their defaults.
    ExpectType(ETokenType::String);
    return StringValue_;
}

int64_t TToken::GetInt64Value() const
{
    // Int64 and Uint64 are not converted into each other, so a Uint64 token holding 7 throws here.
    ExpectType(ETokenType::Int64);
    return Int64Value_;
}

uint64_t TToken::GetUint64Value() const
{
    ExpectType(ETokenType::Uint64);
    return Uint64Value_;
}

double TToken::GetDoubleValue() const
{
    ExpectType(ETokenType::Double);
    return DoubleValue_;
}

bool TToken::GetBooleanValue() const
{
    ExpectType(ETokenType::Boolean);
    return BooleanValue_;
}

////////////////////////////////////////////////////////////////////////////////

TString ToString(const TToken& token)
{
    switch (token.GetType()) {
        case ETokenType::EndOfStream:
            return TString();
        case ETokenType::String:
            return TString(token.GetStringValue());
        case ETokenType::Int64:
            // The leading :: reaches the global ToString, which the function of that name in this
            // namespace would otherwise hide.
            return ::ToString(token.GetInt64Value());
        case ETokenType::Uint64:
            return ::ToString(token.GetUint64Value());
        case ETokenType::Double:
            return ::ToString(token.GetDoubleValue());
        case ETokenType::Boolean:
            return token.GetBooleanValue() ? TString("true") : TString("false");
        default:
            return TokenTypeToString(token.GetType());
    }
}

void FormatValue(TStringBuilderBase* builder, const TToken& token, TStringBuf spec)
{
    TValueFormatter<TToken>::Do(builder, token, spec);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson

namespace NZR {

void TValueFormatter<NKson::TToken>::Do(TStringBuilderBase* builder, const NKson::TToken& token, TStringBuf spec)
{
    // Formatting the string instead of the token selects the string formatter, which applies the
    // quotes and escapes asked for by spec and avoids coming back to this function.
    FormatValue(builder, ToString(token), spec);
}

} // namespace NZR
