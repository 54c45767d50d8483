/*
 * Splits KPath text on demand, one token per Advance. Input_ and Token_ are views into Path_:
 * Input_ starts at the current token, and Advance first drops that token from its front and then
 * scans for the next. Literal text is unescaped into LiteralValue_ during the scan, with
 * AdvanceEscaped handling backslashes. Skip, Expect and ThrowUnexpected judge the current token,
 * so a first Advance must come before them after construction or Reset.
 */
#include "tokenizer.h"

#include "helpers.h"

#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

TTokenizer::TTokenizer(const TString& path)
{
    Reset(path);
}

void TTokenizer::Reset(TString path)
{
    // Path_ is set before Input_, which views its buffer. Views handed out earlier must not be
    // used after this.
    Path_ = std::move(path);
    Type_ = ETokenType::StartOfStream;
    PreviousType_ = ETokenType::StartOfStream;
    Token_ = {};
    Input_ = Path_;
    LiteralValue_.clear();
    // A literal is never longer than the path: no reallocation while tokenizing.
    LiteralValue_.reserve(Path_.size());
}

ETokenType TTokenizer::Advance()
{
    // After Reset the token is empty, so the first Advance drops nothing.
    Input_.Skip(Token_.size());
    LiteralValue_.clear();

    if (Input_.empty()) {
        // Going through SetType stores the last real token in PreviousType_, which lets the errors
        // tell a trailing slash from other endings. Another Advance here replaces it with
        // EndOfStream.
        SetType(ETokenType::EndOfStream);
        Token_ = {};
        return Type_;
    }

    // Literal is provisional: a leading special character calls SetType again, which leaves
    // Literal in PreviousType_. That does no harm, as PreviousType_ is read only at EndOfStream.
    SetType(ETokenType::Literal);
    const char* begin = Input_.begin();
    const char* end = Input_.end();
    const char* current = begin;
    while (current != end) {
        char ch = *current;
        // A leading bracket or brace takes the whole rest as one Range, so "{a,b}/c" is a single
        // token. Later in the scan it only ends the literal: "xy[1:2]" gives "xy" first.
        if (ch == '[' || ch == '{') {
            if (current == begin) {
                SetType(ETokenType::Range);
                current = end;
            }
            break;
        }
        if (ch == '&' || ch == '*' || ch == '/' || ch == '@') {
            if (current == begin) {
                Token_ = TStringBuf(begin, 1);
                switch (ch) {
                    case '&':
                        SetType(ETokenType::Ampersand);
                        break;
                    case '*':
                        SetType(ETokenType::Asterisk);
                        break;
                    case '/':
                        SetType(ETokenType::Slash);
                        break;
                    default:
                        SetType(ETokenType::At);
                        break;
                }
                return Type_;
            }
            break;
        }
        // An escaped character is consumed here and never reaches the separator tests above, so
        // "a\/b" is one literal with the value "a/b".
        if (ch == '\\') {
            current = AdvanceEscaped(current);
        } else {
            LiteralValue_.push_back(ch);
            ++current;
        }
    }

    // The token keeps its escapes, because its size is what the next Advance skips in the source
    // text.
    Token_ = TStringBuf(begin, current);
    return Type_;
}

ETokenType TTokenizer::GetType() const
{
    return Type_;
}

TStringBuf TTokenizer::GetToken() const
{
    return Token_;
}

TStringBuf TTokenizer::GetInput() const
{
    return Input_;
}

TStringBuf TTokenizer::GetSuffix() const
{
    return Input_.Tail(Token_.size());
}

const TString& TTokenizer::GetLiteralValue() const
{
    return LiteralValue_;
}

bool TTokenizer::Skip(ETokenType type)
{
    if (Type_ != type) {
        return false;
    }
    Advance();
    return true;
}

void TTokenizer::Expect(ETokenType type)
{
    if (Type_ == type) {
        return;
    }
    if (Type_ == ETokenType::EndOfStream) {
        // For "/a/" the last token before the end is a slash, so the message adds the hint.
        if (PreviousType_ == ETokenType::Slash) {
            THROW_ERROR_EXCEPTION(
                "Expected %Qlv in KPath but found end-of-string; please note that KPath cannot normally end with \"/\"",
                type);
        }
        THROW_ERROR_EXCEPTION("Expected %Qlv in KPath but found end-of-string", type);
    }
    THROW_ERROR_EXCEPTION("Expected %Qlv in KPath but found %Qlv token %Qv", type, Type_, Token_);
}

void TTokenizer::ThrowUnexpected()
{
    if (Type_ == ETokenType::EndOfStream) {
        if (PreviousType_ == ETokenType::Slash) {
            THROW_ERROR_EXCEPTION("Unexpected end-of-string in KPath; please note that KPath cannot normally end with \"/\"");
        }
        THROW_ERROR_EXCEPTION("Unexpected end-of-string in KPath");
    }
    THROW_ERROR_EXCEPTION("Unexpected %Qlv token %Qv in KPath", Type_, Token_);
}

void TTokenizer::SetType(ETokenType type)
{
    PreviousType_ = Type_;
    Type_ = type;
}

const char* TTokenizer::AdvanceEscaped(const char* current)
{
    ZR_ASSERT(*current == '\\');
    const char* escapeBegin = current;
    const char* end = Input_.end();
    ++current;
    if (current == end) {
        THROW_ERROR_EXCEPTION("Unexpected end-of-string in KPath while parsing escape sequence");
    }

    char ch = *current;
    if (IsSpecialCharacter(ch)) {
        LiteralValue_.push_back(ch);
        return current + 1;
    }
    if (ch != 'x') {
        // The character after the backslash exists, as checked above, so a two-character view
        // stays in bounds.
        ThrowMalformedEscapeSequence(TStringBuf(escapeBegin, 2));
    }
    // current is at 'x', and 'x' plus two digits need three characters. "\x4" leaves only two, so
    // the error quotes what remains.
    if (end - current < 3) {
        ThrowMalformedEscapeSequence(TStringBuf(escapeBegin, end));
    }

    TStringBuf context(escapeBegin, 4);
    int high = ParseHexDigit(current[1], context);
    int low = ParseHexDigit(current[2], context);
    // For "\x41" this is 4 * 16 + 1 = 65, the letter A. The cast keeps values above 127 as raw
    // bytes.
    LiteralValue_.push_back(static_cast<char>(high * 16 + low));
    return current + 3;
}

int TTokenizer::ParseHexDigit(char ch, TStringBuf context)
{
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    // The callee is [[noreturn]], so no return value is needed on this path.
    ThrowMalformedEscapeSequence(context);
}

void TTokenizer::ThrowMalformedEscapeSequence(TStringBuf context)
{
    THROW_ERROR_EXCEPTION("Malformed escape sequence %Qv in KPath", context);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath
