/*
 * Steps a lexer along a string view, holding one token at a time.
 */
#include "tokenizer.h"

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TTokenizer::TTokenizer(TStringBuf input)
    : Input_(input)
{ }

bool TTokenizer::ParseNext()
{
    Input_ = Input_.Tail(Parsed_);
    // Cleared first, so that the token from the previous call does not survive a throw.
    Token_.Reset();
    Parsed_ = Lexer_.GetToken(Input_, &Token_);
    return !Token_.IsEmpty();
}

const TToken& TTokenizer::CurrentToken() const
{
    return Token_;
}

ETokenType TTokenizer::GetCurrentType() const
{
    return Token_.GetType();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
