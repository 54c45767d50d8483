#pragma once

// Trace contexts: TTraceContext is the record of one span of traced work (trace and span
// ids, sampling and debug flags, span name, request id, logging tag, string tags and the
// processor ticks charged to it). Every thread has one current context (null at thread
// start), moved along with the work by SwitchTraceContext: callbacks bound with
// propagation run under the context current when they were bound (TTraceContextHandler,
// TTraceContextSwitchGuard), and fibers take theirs with them on every switch.
//
// A context may be shared between threads: its counters and state are atomics and its
// tags are guarded by a spin lock. The identity fields (ids, name, request id, logging tag)
// are set by whoever creates the context before it is installed or shared, and are read
// without a lock afterwards. The thread state (CurrentTraceContext and the timing
// checkpoint) is touched only by its own thread.

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/misc/guid.h>
#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/string/string_builder.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace NZR::NTracing {

////////////////////////////////////////////////////////////////////////////////

struct TSpanContext
{
    TGuid TraceId;
    uint64_t SpanId = 0;
    bool Sampled = false;
    bool Debug = false;
};

enum class ETraceContextState : int32_t
{
    // Tags are ignored and the context is never sampled.
    Off = 0,
    // Tags are recorded; sampling is decided by the parent context.
    Recording = 1,
    // Tags are recorded and the context is sampled.
    Sampled = 2,
};

DECLARE_REFCOUNTED_CLASS(TTraceContext)

class TTraceContext
    : public TRefCounted
{
public:
    using TTag = std::pair<TString, TString>;
    using TTags = TCompactVector<TTag, 4>;

    // A context of the given span; a non-null parent is kept alive by the child.
    TTraceContext(
        TSpanContext spanContext,
        TString spanName,
        TTraceContextPtr parentContext = nullptr,
        ETraceContextState state = ETraceContextState::Recording);

    // A root context with a random trace id and span id, recording.
    static TTraceContextPtr NewRoot(TString spanName);

    // A child span of this context: same trace id, a random span id, the debug flag,
    // request id and logging tag of this one; recording, so sampling follows this one.
    TTraceContextPtr CreateChild(TString spanName);

    TGuid GetTraceId() const noexcept
    {
        return TraceId_;
    }

    uint64_t GetSpanId() const noexcept
    {
        return SpanId_;
    }

    bool IsDebug() const noexcept
    {
        return Debug_;
    }

    const TString& GetSpanName() const noexcept
    {
        return SpanName_;
    }

    const TTraceContextPtr& GetParentContext() const noexcept
    {
        return ParentContext_;
    }

    ETraceContextState GetState() const noexcept
    {
        return State_.load(std::memory_order_relaxed);
    }

    void SetState(ETraceContextState state) noexcept
    {
        State_.store(state, std::memory_order_relaxed);
    }

    // Set before the context is installed on a thread or shared.
    TGuid GetRequestId() const noexcept
    {
        return RequestId_;
    }

    void SetRequestId(TGuid requestId) noexcept
    {
        RequestId_ = requestId;
    }

    // Set before the context is installed on a thread or shared.
    const TString& GetLoggingTag() const noexcept
    {
        return LoggingTag_;
    }

    void SetLoggingTag(TString loggingTag)
    {
        LoggingTag_ = std::move(loggingTag);
    }

    bool IsFinished() const noexcept
    {
        return Finished_.load();
    }

    // After this, tags are no longer recorded.
    void Finish() noexcept
    {
        Finished_.store(true);
    }

    TSpanContext GetSpanContext() const;

    // Sampled answers true and Off false; Recording asks the parent; no parent: false.
    bool IsSampled() const;

    // Appends the pair unless this context is Off or finished; duplicates are kept.
    void AddTag(const TString& tagKey, const TString& tagValue);

    // A copy of the tags, in the order in which they were added.
    std::vector<TTag> GetTags() const;

    // Adds `delta` ticks to this context and to every ancestor.
    void IncrementElapsedCpuTime(TCpuDuration delta) noexcept;

    TCpuDuration GetElapsedCpuTime() const noexcept
    {
        return ElapsedCpuTime_.load();
    }

private:
    const TGuid TraceId_;
    const uint64_t SpanId_;
    const bool Debug_;
    std::atomic<ETraceContextState> State_;
    const TTraceContextPtr ParentContext_;
    const TString SpanName_;
    TGuid RequestId_;
    TString LoggingTag_;
    std::atomic<bool> Finished_ = false;
    std::atomic<TCpuDuration> ElapsedCpuTime_ = 0;
    mutable NThreading::TSpinLock TagsLock_;
    TTags Tags_;
};

DEFINE_REFCOUNTED_TYPE(TTraceContext)

////////////////////////////////////////////////////////////////////////////////
// Thread state.

// The thread's current context; the slot owns one reference to it. Read it through
// GetCurrentTraceContext in code that may run on a fiber, which can move to another
// thread between two reads.
extern thread_local TTraceContext* CurrentTraceContext;

// The clock reading passed to the thread's last switch; 0 before the first.
extern thread_local TCpuInstant TraceContextTimingCheckpoint;

// The calling thread's current context, without taking a reference (null for none).
// Not inlined: the thread-local slot is looked up afresh on every call.
TTraceContext* GetCurrentTraceContext() noexcept;

// The calling thread's timing checkpoint (not inlined, like GetCurrentTraceContext).
TCpuInstant GetTraceContextTimingCheckpoint() noexcept;

////////////////////////////////////////////////////////////////////////////////
// Switching.

// Installs `traceContext` (possibly null) as the thread's current context and returns
// the previous one; the reference of the argument moves into the thread slot and the
// slot's old reference into the result. The ticks since the previous switch on this
// thread are charged to the outgoing context and its ancestors. Writes at most one
// Trace line to the category "Tracing".
TTraceContextPtr SwitchTraceContext(TTraceContextPtr traceContext, TCpuInstant now);

// The same, reading the clock first.
TTraceContextPtr SwitchTraceContext(TTraceContextPtr traceContext);

// Calls annotator(context) with the current context when there is one that records tags
// (Recording or Sampled); otherwise does nothing.
template <class TAnnotator>
void AnnotateTraceContext(TAnnotator&& annotator)
{
    auto* context = GetCurrentTraceContext();
    if (!context) {
        return;
    }
    auto state = context->GetState();
    if (state == ETraceContextState::Recording || state == ETraceContextState::Sampled) {
        annotator(context);
    }
}

////////////////////////////////////////////////////////////////////////////////
// Propagation into callbacks.

// Installs a context on the calling thread for its lifetime and restores the previous
// one when released (also during unwinding). An inactive guard does nothing. Move-only.
class TTraceContextSwitchGuard
{
public:
    TTraceContextSwitchGuard() noexcept = default;

    // Installs `traceContext` when it is not null.
    explicit TTraceContextSwitchGuard(TTraceContextPtr traceContext);

    TTraceContextSwitchGuard(TTraceContextSwitchGuard&& other) noexcept;
    TTraceContextSwitchGuard& operator=(TTraceContextSwitchGuard&& other) noexcept;

    TTraceContextSwitchGuard(const TTraceContextSwitchGuard&) = delete;
    TTraceContextSwitchGuard& operator=(const TTraceContextSwitchGuard&) = delete;

    ~TTraceContextSwitchGuard();

    bool IsActive() const noexcept
    {
        return Active_;
    }

    // Restores the old context now; later releases do nothing.
    void Release();

private:
    bool Active_ = false;
    TTraceContextPtr OldTraceContext_;
};

// Captures the calling thread's current context when made; every guard it gives installs
// that context. The state of each callback bound with propagation carries one.
class TTraceContextHandler
{
public:
    TTraceContextHandler();

    TTraceContextSwitchGuard GetTraceContextGuard() const;

    const TTraceContextPtr& GetTraceContext() const noexcept
    {
        return TraceContext_;
    }

private:
    TTraceContextPtr TraceContext_;
};

////////////////////////////////////////////////////////////////////////////////
// Text forms.

// Trace id, ":", span id in hexadecimal (at least eight digits), ":", flags (1 sampled,
// 2 debug).
void FormatValue(TStringBuilderBase* builder, const TSpanContext& spanContext, TStringBuf spec);

// Span name, a space and the span context; "<null>" for a null context.
void FormatValue(TStringBuilderBase* builder, const TTraceContextPtr& traceContext, TStringBuf spec);
void FormatValue(TStringBuilderBase* builder, const TTraceContext* traceContext, TStringBuf spec);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NTracing
