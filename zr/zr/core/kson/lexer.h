#pragma once

// TStatelessLexer reads exactly one KSON token (text or binary) from the start of the
// data it is given and says how many bytes it consumed; nothing carries over between
// calls but its reusable buffer. A lexer is used by one thread at a time.

#include "token.h"

#include <util/generic/strbuf.h>

#include <memory>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

class TStatelessKsonLexerImplBase
{
public:
    virtual size_t GetToken(TStringBuf data, TToken* token) = 0;
    virtual ~TStatelessKsonLexerImplBase() = default;
};

class TStatelessLexer
{
public:
    TStatelessLexer();
    ~TStatelessLexer();

    TStatelessLexer(const TStatelessLexer&) = delete;
    TStatelessLexer& operator=(const TStatelessLexer&) = delete;

    //! Reads one token into *token and returns the bytes consumed (whitespace before the
    //! token included). At the end of the data, or at a NUL byte, *token is the
    //! end-of-stream token. Throws TErrorException on malformed input, leaving *token.
    //! A string token's value views either #data or the lexer's buffer (valid until the
    //! next call).
    size_t GetToken(TStringBuf data, TToken* token);

private:
    std::unique_ptr<TStatelessKsonLexerImplBase> Impl_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
