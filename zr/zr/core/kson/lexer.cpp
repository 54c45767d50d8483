/*
 * Turns the stream-based tokenizer of lexer_detail.h into one call per token: each GetToken call
 * points the same TLexer at the caller's data, and the byte count it returns is how far the read
 * position moved from the start.
 */
#include "lexer.h"
#include "lexer_detail.h"

#include <limits>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

template <bool TrackLinePositions>
class TStatelesKsonLexerImpl
    : public TStatelessKsonLexerImplBase
{
public:
    TStatelesKsonLexerImpl()
        : Lexer_(TStringReader(), std::numeric_limits<int64_t>::max())
    { }

    size_t GetToken(TStringBuf data, TToken* token) override
    {
        Lexer_.SetBuffer(data.data(), data.data() + data.size());
        // Read into a local first, so that an exception from the lexer leaves *token as it was.
        TToken result;
        Lexer_.GetToken(&result);
        *token = result;
        return Lexer_.Current() - data.data();
    }

private:
    NDetail::TLexer<TStringReader, TrackLinePositions> Lexer_;
};

////////////////////////////////////////////////////////////////////////////////

TStatelessLexer::TStatelessLexer()
    : Impl_(std::make_unique<TStatelesKsonLexerImpl<false>>())
{ }

TStatelessLexer::~TStatelessLexer() = default;

size_t TStatelessLexer::GetToken(TStringBuf data, TToken* token)
{
    return Impl_->GetToken(data, token);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
