/*
 * Filters, formats and writes log lines for TLogger and its scope handles. A handle asks Accept,
 * which returns the current context if the priority passes; the caller then hands that context's
 * log to Log, which builds the line, applies the byte cap and writes. The current context is one
 * atomic pointer: null for a null log, otherwise the default context or a tracing one. Tracing
 * switches replace the pointer under a lock, while logging threads read it without one.
 */
#include "logger.h"

#include "clock.h"
#include "throttling.h"

#include <util/generic/kexception.h>
#include <util/stream/str.h>
#include <util/system/getpid.h>
#include <util/system/guard.h>
#include <util/system/thread.h>

namespace NMeldrin {
class TLogger::TThrottlerWithLock
{
public:
    // The burst is half the rate, rounded down: 1000 bytes per second gives 500 bytes per
    // half-second window. A rate of 1 would give a burst of 0, hence the minimum checked in
    // TLogger.
    explicit TThrottlerWithLock(uint64_t rate)
        : Throttler(static_cast<double>(rate), static_cast<double>(rate >> 1))
    {
    }

    bool TryConsume(double amount)
    {
        TGuard<TAdaptiveLock> guard(Lock);
        return Throttler.TryConsume(amount);
    }

private:
    TThrottler Throttler;
    TAdaptiveLock Lock;
};

namespace {
bool IsErrorPriority(ELogPriority priority) noexcept
{
    return priority <= TLOG_ERR;
}
}

TLogger::TLogger(const TLog& log, TMaybe<uint64_t> rateLimitBytes)
    : DefaultLogContext{log, log.IsNullLog() ? TLOG_EMERG : log.FiltrationLevel()}
{
    if (rateLimitBytes.Defined()) {
        if (*rateLimitBytes < 2) {
            kthrow kexception() << "log rate limit [" << *rateLimitBytes << "] is below 2 bytes per second";
        }
        Throttler = MakeHolder<TThrottlerWithLock>(*rateLimitBytes);
    }
    SetCurrentLogContext(DefaultLogContext);
}

// Defined here because destroying the throttler's holder needs the complete TThrottlerWithLock,
// which the header only declares.
TLogger::~TLogger() = default;

TScopeLogger TLogger::Child(const TString& scope, NMonitoring::TDeprecatedCounter* errors)
{
    return TScopeLogger(this, scope, errors ? errors : Errors);
}

void TLogger::SetDroppedBytesCounter(NMonitoring::TDeprecatedCounter* counter) noexcept
{
    DroppedBytesCounter.store(counter);
}

const TLogger::TLogContext* TLogger::Accept(ELogPriority priority,
    NMonitoring::TDeprecatedCounter* errors) const noexcept
{
    if (errors && IsErrorPriority(priority)) {
        errors->Inc();
    }
    // Acquire pairs with the release store in SetCurrentLogContext, so a newly created context is
    // seen fully built.
    const TLogContext* context = CurrentLogContext.load(std::memory_order_acquire);
    if (context && priority <= context->Priority) {
        return context;
    }
    return nullptr;
}

TString TLogger::FormatLogLine(ELogPriority priority, TStringBuf message, TStringBuf scope)
{
    TString line;
    TStringOutput out(line);
    out << FormatIsoLocal(TClock::Now()) << ' ' << GetPID() << ' ' << TThread::CurrentThreadId() << ' ' << priority
        << ' ';
    if (!scope.empty()) {
        out << scope << ' ';
    }
    out << message << '\n';
    return line;
}

void TLogger::Log(const TLog& target, ELogPriority priority, TStringBuf message, TStringBuf scope) const noexcept
{
    // An exception leaving this noexcept method would end the process, so a failure costs the line
    // instead.
    try {
        const TString line = FormatLogLine(priority, message, scope);
        // The comparison is by address: the cap applies to the default context's own TLog, so
        // callers must pass the reference obtained through Accept, not a copy.
        if (Throttler && &target == &DefaultLogContext.Log) {
            if (!Throttler->TryConsume(static_cast<double>(line.size()))) {
                if (auto* dropped = DroppedBytesCounter.load()) {
                    dropped->Add(static_cast<int64_t>(line.size()));
                }
                return;
            }
        }
        target.Write(priority, line);
    } catch (...) {
    }
}

void TLogger::SetCurrentLogContext(const TLogContext& context) noexcept
{
    CurrentLogContext.store(context.Log.IsNullLog() ? nullptr : &context, std::memory_order_release);
}

const TLogger::TLogContext& TLogger::GetOrCreateTracingLogContext(ELogPriority priority)
{
    // Contexts are reused by priority and kept until the logger dies, since another thread may
    // still be writing through an earlier one. Holders keep their addresses fixed when the vector
    // grows.
    for (const auto& context : TracingLogContexts) {
        if (context->Priority == priority) {
            return *context;
        }
    }
    TracingLogContexts.emplace_back(MakeHolder<TLogContext>(TLogContext{TLog("cerr", priority), priority}));
    return *TracingLogContexts.back();
}

void TLogger::SetTracing(const TLogContext& context, const char* action)
{
    SetCurrentLogContext(context);
    // Goes straight to the new context's log, without the priority check in Accept and without
    // counting.
    Log(context.Log, TLOG_INFO,
        Sprintf("tracing %s, log priority is set to [%s]", action, ToString(context.Priority).c_str()), TStringBuf());
}

void TLogger::StartTracing(ELogPriority priority) noexcept
{
    TGuard<TAdaptiveLock> guard(Lock);
    SetTracing(GetOrCreateTracingLogContext(priority), "started");
}

void TLogger::FinishTracing() noexcept
{
    TGuard<TAdaptiveLock> guard(Lock);
    SetTracing(DefaultLogContext, "finished");
}

TScopeLogger::TScopeLogger(TLogger* logger, const TString& scope, NMonitoring::TDeprecatedCounter* errors) noexcept
    : Logger(logger)
    , Scope(scope)
    , Errors(errors)
{
}

const TLog* TScopeLogger::Accept(ELogPriority priority, bool noErrorCount) const noexcept
{
    if (!Logger) {
        return nullptr;
    }
    const TLogger::TLogContext* context = Logger->Accept(priority, noErrorCount ? nullptr : Errors);
    return context ? &context->Log : nullptr;
}

void TScopeLogger::Log(const TLog& log, ELogPriority priority, TStringBuf message) const noexcept
{
    if (Logger) {
        Logger->Log(log, priority, message, Scope);
    }
}

TScopeLogger TScopeLogger::Child(const TString& name, NMonitoring::TDeprecatedCounter* errors) const
{
    if (!Logger) {
        return TScopeLogger();
    }
    return Logger->Child(Scope + "/" + name, errors ? errors : Errors);
}
}
