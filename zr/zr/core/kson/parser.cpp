/*
 * Runs the push parser in two ways: over a complete buffer on the caller's stack, or inside a
 * coroutine fed block by block. In the second, Read resumes the coroutine with a block; when the
 * parser needs more bytes, the block reader yields, Read returns, and the next Read supplies new
 * pointers. The parser's state, its recursion included, thus survives between blocks on the
 * coroutine's stack. Both ways go through one class that turns run-time options into template
 * arguments and exposes the reader while a parse is active.
 */
#include "parser.h"
#include "parser_detail.h"

#include <zr/zr/core/concurrency/coroutine.h>
#include <zr/zr/core/concurrency/propagating_storage.h>
#include <zr/zr/core/tracing/trace_context.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

//! Picks the parser instance for the options of one parse and runs it over a reader.
template <class TConsumer, class TBlockStream>
class TParserKsonStreamImpl
{
public:
    void DoParse(
        const TBlockStream& blockStream,
        TConsumer* consumer,
        EKsonType parsingMode,
        const TKsonParserConfig& config)
    {
        // Context size and line tracking are template parameters, so the two flags select one of
        // four parser instances; the default config, with context on and lines off, gives Run<64,
        // false>.
        if (config.TrackLinePositions && config.KeepErrorContext) {
            Run<64, true>(blockStream, consumer, parsingMode, config);
        } else if (config.TrackLinePositions && !config.KeepErrorContext) {
            Run<0, true>(blockStream, consumer, parsingMode, config);
        } else if (!config.TrackLinePositions && config.KeepErrorContext) {
            Run<64, false>(blockStream, consumer, parsingMode, config);
        } else {
            Run<0, false>(blockStream, consumer, parsingMode, config);
        }
    }

    const char* GetCurrentPositionInBlock() const
    {
        return ActiveReader_ ? ActiveReader_->Current() : nullptr;
    }

private:
    const TBlockStream* ActiveReader_ = nullptr;

    template <size_t ContextSize, bool TrackLinePositions>
    void Run(
        const TBlockStream& blockStream,
        TConsumer* consumer,
        EKsonType parsingMode,
        const TKsonParserConfig& config)
    {
        TParser<TConsumer, TBlockStream, ContextSize, TrackLinePositions> parser(
            blockStream,
            consumer,
            config.MemoryLimit,
            config.MaxNestingLevel);
        // Points at the parser itself, not at the blockStream argument: the parser advances its
        // own reader, so the argument would keep showing the start of the block.
        ActiveReader_ = &parser;
        // Clears the pointer on return and on an exception alike. Being declared after the parser,
        // it is destroyed first, so ActiveReader_ does not outlast the object it points to.
        struct TReset
        {
            const TBlockStream** Reader;
            ~TReset()
            {
                *Reader = nullptr;
            }
        } reset{&ActiveReader_};
        parser.DoParse(parsingMode);
    }
};

////////////////////////////////////////////////////////////////////////////////

using TParserCoroutine = NConcurrency::TCoroutine<int(const char*, const char*, bool)>;

//! Exposes the blocks handed to TKsonParser::Read; asking for the next block switches
//! back to the caller of the parse coroutine until the next Read.
template <class TCoroutine>
class TBlockReader
{
public:
    TBlockReader(TCoroutine& coroutine, const char* begin, const char* end, bool finish)
        : Coroutine_(&coroutine)
        , Begin_(begin)
        , Current_(begin)
        , End_(end)
        , Finished_(finish)
    { }

    const char* Begin() const
    {
        return Begin_;
    }

    const char* Current() const
    {
        return Current_;
    }

    const char* End() const
    {
        return End_;
    }

    void Advance(size_t bytes)
    {
        Current_ += bytes;
    }

    bool IsFinished() const
    {
        return Finished_;
    }

    void RefreshBlock()
    {
        // Suspends the parse until the next Run, whose three arguments come back as the new block.
        // The caller may free the old block once Read has returned, so nothing may still point
        // into it after this line.
        std::tie(Begin_, End_, Finished_) = Coroutine_->Yield(0);
        Current_ = Begin_;
    }

private:
    TCoroutine* Coroutine_;
    const char* Begin_;
    const char* Current_;
    const char* End_;
    bool Finished_;
};

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

class TKsonParser::TImpl
{
public:
    // The lambda first runs in the first Read, whose block it gets as arguments. It copies the
    // config but holds the consumer by pointer, so the consumer must outlive the parse. The stack
    // kind and both contexts are fixed here, at construction.
    TImpl(IKsonConsumer* consumer, EKsonType type, TKsonParserConfig config)
        : Coroutine_(
              [this, consumer, type, config](NDetail::TParserCoroutine& coroutine, const char* begin, const char* end, bool finish) {
                  StreamImpl_.DoParse(
                      NDetail::TBlockReader<NDetail::TParserCoroutine>(coroutine, begin, end, finish),
                      consumer,
                      type,
                      config);
              },
              GetStackKind(config))
        , PropagatingStorage_(NConcurrency::GetCurrentPropagatingStorage())
        , TraceContext_(NTracing::GetCurrentTraceContext())
    { }

    void Read(const char* begin, const char* end, bool finish)
    {
        // A completed coroutine cannot be resumed, so a Read or Finish after the parse has ended
        // throws, even with an empty block.
        if (Coroutine_.IsCompleted()) {
            THROW_ERROR_EXCEPTION("Input is already parsed");
        }
        // The parse runs under the contexts of the parser's creator; the caller's own are
        // back in place when Read returns.
        NConcurrency::TPropagatingStorageGuard storageGuard(PropagatingStorage_);
        NTracing::TTraceContextSwitchGuard traceGuard(TraceContext_);
        Coroutine_.Run(begin, end, finish);
    }

    const char* GetCurrentPositionInBlock() const
    {
        return StreamImpl_.GetCurrentPositionInBlock();
    }

private:
    // Must stay declared before Coroutine_: members are destroyed in reverse order, and frames
    // still on the coroutine's stack use this object, down to the reset of ActiveReader_.
    NDetail::TParserKsonStreamImpl<IKsonConsumer, NDetail::TBlockReader<NDetail::TParserCoroutine>> StreamImpl_;

    static NConcurrency::EExecutionStackKind GetStackKind(const TKsonParserConfig& config)
    {
#if defined(K_SANITIZER_ADDRESS) || defined(K_SANITIZER_THREAD) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Sanitizers make every frame several times larger. (Clang names no sanitizer in
        // the GCC macros; the build's own definitions cover both compilers.)
        constexpr bool sanitized = true;
#else
        constexpr bool sanitized = false;
#endif
        // The limit is clamped first, as the parser does it: the default 256 gets the small stack,
        // 257 the large one, and 5000 counts as 1024 and gets the large one too.
        return !sanitized && NDetail::ClampNestingLevel(config.MaxNestingLevel) <= NDetail::MaxSmallStackNestingLevel
            ? NConcurrency::EExecutionStackKind::Small
            : NConcurrency::EExecutionStackKind::Large;
    }

    NDetail::TParserCoroutine Coroutine_;
    const NConcurrency::TPropagatingStorage PropagatingStorage_;
    const NTracing::TTraceContextPtr TraceContext_;
};

////////////////////////////////////////////////////////////////////////////////

TKsonParser::TKsonParser(IKsonConsumer* consumer, EKsonType type, TKsonParserConfig config)
    : Impl_(std::make_unique<TImpl>(consumer, type, config))
{ }

TKsonParser::~TKsonParser() = default;

void TKsonParser::Read(const char* begin, const char* end, bool finish)
{
    Impl_->Read(begin, end, finish);
}

void TKsonParser::Read(TStringBuf data, bool finish)
{
    Impl_->Read(data.data(), data.data() + data.size(), finish);
}

void TKsonParser::Finish()
{
    // Passes an empty block with the finish flag set, which lets a suspended parse see the end of
    // the input and complete, or throw if the document is cut short.
    Impl_->Read(nullptr, nullptr, true);
}

const char* TKsonParser::GetCurrentPositionInBlock() const
{
    return Impl_->GetCurrentPositionInBlock();
}

////////////////////////////////////////////////////////////////////////////////

void ParseKsonStringBuffer(
    TStringBuf buffer,
    EKsonType type,
    IKsonConsumer* consumer,
    TKsonParserConfig config)
{
    // No coroutine is involved: the whole input is one block, nesting uses the caller's stack, and
    // the events are delivered before this call returns.
    NDetail::TParserKsonStreamImpl<IKsonConsumer, TStringReader> impl;
    impl.DoParse(TStringReader(buffer.data(), buffer.data() + buffer.size()), consumer, type, config);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
