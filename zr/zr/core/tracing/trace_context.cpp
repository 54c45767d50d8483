/*
 * Implements trace spans and the per-thread slot that names the current one. Contexts are chained
 * through strong references to their parents: the sampling decision is looked up along the chain
 * and CPU time is charged up it. SwitchTraceContext replaces the slot, moves one reference in and
 * one out, and charges the time since the last checkpoint to the outgoing context. Guards pair a
 * switch with its reverse, so nested guards must be released in reverse order.
 */
#include "trace_context.h"

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/string/format.h>

#include <util/random/random.h>
#include <util/system/guard.h>

#include <atomic>

namespace NZR::NTracing {

////////////////////////////////////////////////////////////////////////////////

thread_local TTraceContext* CurrentTraceContext = nullptr;
// The instant from which the current context is charged; it moves on every switch. The initial 0
// does no harm to the accounting, since with no outgoing context nothing is charged.
thread_local TCpuInstant TraceContextTimingCheckpoint = 0;

namespace {

// Never destroyed: contexts are switched by callbacks and fibers until the very end.
const NLogging::TLogger& GetTracingLogger()
{
    static const auto* logger = new NLogging::TLogger("Tracing");
    return *logger;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TTraceContext::TTraceContext(
    TSpanContext spanContext,
    TString spanName,
    TTraceContextPtr parentContext,
    ETraceContextState state)
    : TraceId_(spanContext.TraceId)
    , SpanId_(spanContext.SpanId)
    , Debug_(spanContext.Debug)
    , State_(state)
    , ParentContext_(std::move(parentContext))
    , SpanName_(std::move(spanName))
{ }

TTraceContextPtr TTraceContext::NewRoot(TString spanName)
{
    TSpanContext spanContext{
        .TraceId = TGuid::Create(),
        .SpanId = RandomNumber<unsigned long>(),
    };
    return New<TTraceContext>(spanContext, std::move(spanName));
}

// The child stays in the same trace with a new random span id. It holds a strong reference to this
// context, so a whole chain of ancestors lives as long as its last descendant.
TTraceContextPtr TTraceContext::CreateChild(TString spanName)
{
    TSpanContext spanContext{
        .TraceId = TraceId_,
        .SpanId = RandomNumber<unsigned long>(),
        .Debug = Debug_,
    };
    auto child = New<TTraceContext>(spanContext, std::move(spanName), MakeStrong(this));
    // Passed on once, at creation: setting either on the parent later does not reach existing
    // children.
    child->SetRequestId(RequestId_);
    child->SetLoggingTag(LoggingTag_);
    return child;
}

TSpanContext TTraceContext::GetSpanContext() const
{
    return TSpanContext{
        .TraceId = TraceId_,
        .SpanId = SpanId_,
        .Sampled = IsSampled(),
        .Debug = Debug_,
    };
}

// The nearest context with a decision wins, and Recording defers to the parent. Recording under
// Sampled gives true, Off under Sampled gives false, and a chain that is Recording up to its root
// gives false.
bool TTraceContext::IsSampled() const
{
    for (const auto* context = this; context; context = context->ParentContext_.Get()) {
        switch (context->State_.load(std::memory_order_relaxed)) {
            case ETraceContextState::Sampled:
                return true;
            case ETraceContextState::Off:
                return false;
            case ETraceContextState::Recording:
                break;
        }
    }
    return false;
}

// Tags for a context that is off or finished are dropped silently.
void TTraceContext::AddTag(const TString& tagKey, const TString& tagValue)
{
    if (State_.load(std::memory_order_relaxed) == ETraceContextState::Off) {
        return;
    }
    if (Finished_.load()) {
        return;
    }
    auto guard = Guard(TagsLock_);
    Tags_.emplace_back(tagKey, tagValue);
}

// Returns a copy made under the lock, so the caller can iterate while other threads add tags.
std::vector<TTraceContext::TTag> TTraceContext::GetTags() const
{
    auto guard = Guard(TagsLock_);
    return std::vector<TTag>(Tags_.begin(), Tags_.end());
}

// Each counter includes the time of descendants: a delta of 5 on a grandchild adds 5 to it, to its
// parent and to the root. The additions are atomic because children running on different threads
// may share ancestors.
void TTraceContext::IncrementElapsedCpuTime(TCpuDuration delta) noexcept
{
    for (auto* context = this; context; context = context->ParentContext_.Get()) {
        context->ElapsedCpuTime_.fetch_add(delta);
    }
}

////////////////////////////////////////////////////////////////////////////////

[[gnu::noinline]] TTraceContext* GetCurrentTraceContext() noexcept
{
    return CurrentTraceContext;
}

[[gnu::noinline]] TCpuInstant GetTraceContextTimingCheckpoint() noexcept
{
    return TraceContextTimingCheckpoint;
}

// Takes over the caller's reference and returns the outgoing context with the reference the slot
// held. Ignoring the result therefore releases that context.
TTraceContextPtr SwitchTraceContext(TTraceContextPtr traceContext, TCpuInstant now)
{
    // Adopt the slot's reference; the slot itself is overwritten below, after the log line,
    // whose snapshot must still see the outgoing context.
    TTraceContextPtr oldContext(CurrentTraceContext, /*addReference*/ false);

    // With a checkpoint of 100 and now at 130, the outgoing context gets 30 and the next interval
    // starts at 130.
    auto delta = now - TraceContextTimingCheckpoint;

    const auto& Logger = GetTracingLogger();
    if (oldContext && traceContext) {
        ZR_LOG_TRACE(Logger, "Switching context (OldContext: %v, NewContext: %v, CpuTimeDelta: %v)",
            oldContext,
            traceContext,
            CpuDurationToDuration(delta));
    } else if (oldContext) {
        ZR_LOG_TRACE(Logger, "Uninstalling context (Context: %v, CpuTimeDelta: %v)",
            oldContext,
            CpuDurationToDuration(delta));
    } else if (traceContext) {
        ZR_LOG_TRACE(Logger, "Installing context (Context: %v)",
            traceContext);
    }

    // Also charged when the same context is installed again, so no interval is lost.
    if (oldContext) {
        oldContext->IncrementElapsedCpuTime(delta);
    }

    // The slot is a raw pointer that owns one reference. Release hands it over without a
    // decrement, and the next switch adopts it without an increment; changing only one side would
    // leak or free the context early.
    CurrentTraceContext = traceContext.Release();
    // Keeps the two stores in order for a signal handler on this thread.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    TraceContextTimingCheckpoint = now;

    return oldContext;
}

TTraceContextPtr SwitchTraceContext(TTraceContextPtr traceContext)
{
    auto now = GetCpuInstant();
    return SwitchTraceContext(std::move(traceContext), now);
}

////////////////////////////////////////////////////////////////////////////////

TTraceContextSwitchGuard::TTraceContextSwitchGuard(TTraceContextPtr traceContext)
    : Active_(static_cast<bool>(traceContext))
{
    // A null context makes the guard inactive: the current context stays installed rather than
    // being removed.
    if (Active_) {
        OldTraceContext_ = SwitchTraceContext(std::move(traceContext));
    }
}

// The source becomes inactive, so only one of the two guards restores the old context.
TTraceContextSwitchGuard::TTraceContextSwitchGuard(TTraceContextSwitchGuard&& other) noexcept
    : Active_(std::exchange(other.Active_, false))
    , OldTraceContext_(std::move(other.OldTraceContext_))
{ }

TTraceContextSwitchGuard& TTraceContextSwitchGuard::operator=(TTraceContextSwitchGuard&& other) noexcept
{
    if (this != &other) {
        // Undoes this guard's own switch before its saved context is overwritten.
        Release();
        Active_ = std::exchange(other.Active_, false);
        OldTraceContext_ = std::move(other.OldTraceContext_);
    }
    return *this;
}

TTraceContextSwitchGuard::~TTraceContextSwitchGuard()
{
    Release();
}

void TTraceContextSwitchGuard::Release()
{
    if (Active_) {
        // Cleared first, so a second call does nothing. The saved context may be null, in which
        // case the switch leaves the slot empty.
        Active_ = false;
        SwitchTraceContext(std::move(OldTraceContext_));
    }
}

////////////////////////////////////////////////////////////////////////////////

TTraceContextHandler::TTraceContextHandler()
    : TraceContext_(GetCurrentTraceContext())
{ }

// The handler keeps its reference, so it can produce guards repeatedly. If no context was current
// when it was made, the guard is inactive.
TTraceContextSwitchGuard TTraceContextHandler::GetTraceContextGuard() const
{
    return TTraceContextSwitchGuard(TraceContext_);
}

////////////////////////////////////////////////////////////////////////////////

void FormatValue(TStringBuilderBase* builder, const TSpanContext& spanContext, TStringBuf /*spec*/)
{
    // Sampled counts 1 and debug 2, so a span with both prints 3.
    int flags = (spanContext.Sampled ? 1 : 0) + (spanContext.Debug ? 2 : 0);
    // The span id is hexadecimal, padded to at least 8 digits: 0xabc prints as 00000abc, and
    // longer ids are printed in full.
    builder->AppendFormat("%v:%08lx:%v",
        spanContext.TraceId,
        static_cast<unsigned long long>(spanContext.SpanId),
        flags);
}

void FormatValue(TStringBuilderBase* builder, const TTraceContext* traceContext, TStringBuf spec)
{
    if (!traceContext) {
        builder->AppendString(TStringBuf("<null>"));
        return;
    }
    builder->AppendFormat("%v %v", traceContext->GetSpanName(), traceContext->GetSpanContext());
    (void)spec;
}

// Lets the log lines above format smart pointers directly, null included.
void FormatValue(TStringBuilderBase* builder, const TTraceContextPtr& traceContext, TStringBuf spec)
{
    FormatValue(builder, traceContext.Get(), spec);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NTracing
