#pragma once

// TTokenizer walks a KSON string token by token over a stateless lexer of its own. It
// views the caller's string (no copy): the bytes must outlive the tokenizer and its
// tokens. Used by one thread at a time.

#include "lexer.h"
#include "token.h"

#include <util/generic/strbuf.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TTokenizer
{
public:
    explicit TTokenizer(TStringBuf input);

    //! Reads the next token; false at the end of the input. Throws on malformed input.
    bool ParseNext();

    //! Valid, with any string view in it, until the next ParseNext.
    const TToken& CurrentToken() const;
    ETokenType GetCurrentType() const;

private:
    TStringBuf Input_;
    TToken Token_;
    TStatelessLexer Lexer_;
    size_t Parsed_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
