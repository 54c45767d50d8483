#include "log.h"

#include <zr/zr/core/concurrency/public.h>
#include <zr/zr/core/tracing/trace_context.h>

#include <util/system/thread.h>

#include <algorithm>
#include <cstring>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Once Length is not 0 it never changes for the life of the thread.
thread_local TLoggingThreadName CachedLoggingThreadName;

// Not inlined: a fiber may resume on another thread, so the slot is looked up afresh.
[[gnu::noinline]] TLoggingThreadName* GetCachedLoggingThreadName() noexcept
{
    return &CachedLoggingThreadName;
}

void CacheThreadName(TLoggingThreadName* cached)
{
    auto name = TThread::CurrentThreadName();
    if (name.empty()) {
        return;
    }
    auto length = std::min<size_t>(15, name.size());
    ::memcpy(cached->Buffer, name.data(), length);
    cached->Length = static_cast<int>(length);
}

} // namespace

TLoggingContext GetLoggingContext()
{
    auto* cachedName = GetCachedLoggingThreadName();
    if (cachedName->Length == 0) {
        CacheThreadName(cachedName);
    }
    auto* traceContext = NTracing::GetCurrentTraceContext();

    TLoggingContext context;
    context.Instant = GetCpuInstant();
    context.ThreadId = TThread::CurrentThreadId();
    context.ThreadName = *cachedName;
    context.FiberId = NConcurrency::GetCurrentFiberId();
    if (traceContext) {
        context.TraceId = traceContext->GetTraceId();
        context.RequestId = traceContext->GetRequestId();
        context.TraceLoggingTag = traceContext->GetLoggingTag();
    }
    return context;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
