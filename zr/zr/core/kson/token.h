#pragma once

// The token model of KSON: the kinds of tokens (ETokenType), a token value record
// (TToken), conversions between punctuation characters and token kinds, and the text
// forms of tokens that messages show. Tokens are plain values that own nothing; a String
// token refers to bytes kept alive by whoever produced it. Everything here is stateless
// and thread-safe; TToken::EndOfStream is constant after start-up.

#include <library/cpp/zr/string/enum.h>
#include <library/cpp/zr/string/format.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM_WITH_UNDERLYING_TYPE(ETokenType, int32_t,
    (EndOfStream) // 0: the end of the input, and the empty token
    (String) // 1
    (Int64) // 2
    (Uint64) // 3
    (Double) // 4
    (Boolean) // 5
    (Semicolon) // ;
    (Equals) // =
    (Hash) // #
    (LeftBracket) // [
    (RightBracket) // ]
    (LeftBrace) // {
    (RightBrace) // }
    (LeftAngle) // <
    (RightAngle) // >
    (LeftParenthesis) // (
    (RightParenthesis) // )
    (Plus) // +
    (Colon) // :
    (Comma) // ,
    (Slash) // /
);

////////////////////////////////////////////////////////////////////////////////

// The kind of the punctuation character `ch`; EndOfStream for every other byte.
ETokenType CharToTokenType(char ch);
// The character of a punctuation kind; any other kind is a contract violation (abort).
char TokenTypeToChar(ETokenType type);
// TokenTypeToChar as a one-character string.
TString TokenTypeToString(ETokenType type);

////////////////////////////////////////////////////////////////////////////////

class TToken
{
public:
    static const TToken EndOfStream;

    TToken();
    // For EndOfStream and the punctuation kinds; a value kind aborts.
    TToken(ETokenType type);
    explicit TToken(TStringBuf stringValue);
    explicit TToken(int64_t int64Value);
    explicit TToken(uint64_t uint64Value);
    explicit TToken(double doubleValue);
    explicit TToken(bool booleanValue);

    ETokenType GetType() const
    {
        return Type_;
    }

    bool IsEmpty() const
    {
        return Type_ == ETokenType::EndOfStream;
    }

    void Reset();

    // Throws TErrorException when the token is of another type.
    void ExpectType(ETokenType expectedType) const;

    TStringBuf GetStringValue() const;
    int64_t GetInt64Value() const;
    uint64_t GetUint64Value() const;
    double GetDoubleValue() const;
    bool GetBooleanValue() const;

private:
    ETokenType Type_ = ETokenType::EndOfStream;
    TStringBuf StringValue_;
    int64_t Int64Value_ = 0;
    uint64_t Uint64Value_ = 0;
    double DoubleValue_ = 0.0;
    bool BooleanValue_ = false;
};

////////////////////////////////////////////////////////////////////////////////

// The text form: a string as it stands, numbers in decimal, "true"/"false", the
// punctuation character, and the empty string for the end of stream.
TString ToString(const TToken& token);

// The text form, quoted and escaped under "%Qv" as any string is.
void FormatValue(TStringBuilderBase* builder, const TToken& token, TStringBuf spec);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson

namespace NZR {

template <>
struct TValueFormatter<NKson::TToken>
{
    static void Do(TStringBuilderBase* builder, const NKson::TToken& token, TStringBuf spec);
};

} // namespace NZR
