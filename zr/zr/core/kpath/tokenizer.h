#pragma once

// TTokenizer: a pull tokenizer of KPath text. The caller advances, inspects the current
// token and enforces its own grammar with Expect/Skip/ThrowUnexpected:
//
//   TTokenizer tokenizer(path);
//   tokenizer.Advance();
//   tokenizer.Skip(ETokenType::Ampersand);
//   tokenizer.Expect(ETokenType::Slash);
//   tokenizer.Advance();
//   tokenizer.Expect(ETokenType::Literal);
//   auto key = tokenizer.GetLiteralValue();   // escapes resolved
//   auto rest = tokenizer.GetSuffix();        // the text after the literal
//
// Views returned point into the tokenizer's own copy of the path. Errors are
// TErrorException with code Generic. A tokenizer is a local object of one thread.

#include "token.h"

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

class TTokenizer
{
public:
    explicit TTokenizer(const TString& path = {});

    TTokenizer(const TTokenizer&) = delete;
    TTokenizer& operator=(const TTokenizer&) = delete;

    void Reset(TString path);

    //! Moves to the next token and returns its type.
    ETokenType Advance();

    ETokenType GetType() const;
    //! The current token's text as written (escapes kept).
    TStringBuf GetToken() const;
    //! The rest of the path, the current token included.
    TStringBuf GetInput() const;
    //! The rest of the path after the current token.
    TStringBuf GetSuffix() const;
    //! The unescaped value of a Literal token; empty for other tokens.
    const TString& GetLiteralValue() const;

    //! Advances past a token of the given type; false (nothing changed) for another type.
    bool Skip(ETokenType type);
    //! Throws unless the current token has the given type; does not advance.
    void Expect(ETokenType type);
    [[noreturn]] void ThrowUnexpected();

private:
    TString Path_;
    ETokenType Type_ = ETokenType::StartOfStream;
    ETokenType PreviousType_ = ETokenType::StartOfStream;
    TStringBuf Token_;
    TStringBuf Input_;
    TString LiteralValue_;

    void SetType(ETokenType type);
    const char* AdvanceEscaped(const char* current);
    static int ParseHexDigit(char ch, TStringBuf context);
    [[noreturn]] static void ThrowMalformedEscapeSequence(TStringBuf context);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath
