#pragma once

// The client's diagnostics. One TLogger per client sits over the TLog of the client's
// parameters and adds a line prefix (time, process, thread, priority, scope), an
// optional cap on the bytes written per second (refused bytes are counted), and tracing,
// which switches all output to standard error at a chosen priority and back.
// Components log through TScopeLogger handles that name the logger, a scope and an
// optional error counter:
//
//   MD_LOG(Logger, TLOG_ERR, "message size [%lu] is too large", size);
//
// which asks Accept first and formats the text only when the record is to be written.
// A line looks like
//   "2024-05-01T10:00:00.123456+02:00 4242 140001 ERROR md_0/3 message size [9] is too large\n"
//
// Accept and Log may be called from any thread and never throw; the tracing switches
// are serialised by a spin lock. A TScopeLogger must not outlive its TLogger.

#include <library/cpp/logger/log.h>
#include <library/cpp/monlib/dynamic_counters/counters.h>

#include <util/generic/maybe.h>
#include <util/generic/ptr.h>
#include <util/generic/string.h>
#include <util/generic/vector.h>
#include <util/string/printf.h>
#include <util/system/spinlock.h>

#include <atomic>
#include <cstdint>

namespace NMeldrin {
class TThrottler;
class TScopeLogger;

class TLogger
{
public:
    struct TLogContext
    {
        TLog Log;
        ELogPriority Priority;
    };

    // rateLimitBytes: bytes per second that may reach `log`; at least 2 (the window
    // arithmetic needs a window of one cycle), a smaller value throws kexception.
    explicit TLogger(const TLog& log, TMaybe<uint64_t> rateLimitBytes = Nothing());
    ~TLogger();

    TScopeLogger Child(const TString& scope, NMonitoring::TDeprecatedCounter* errors = nullptr);
    void SetDroppedBytesCounter(NMonitoring::TDeprecatedCounter* counter) noexcept;

    void StartTracing(ELogPriority priority) noexcept;
    void FinishTracing() noexcept;

    // Counts an error priority (0..3) in `errors` first; then the active context when
    // it accepts the priority, else null.
    const TLogContext* Accept(ELogPriority priority, NMonitoring::TDeprecatedCounter* errors) const noexcept;
    // Formats and writes one line, or drops it (cap reached, backend failure).
    void Log(const TLog& target, ELogPriority priority, TStringBuf message, TStringBuf scope) const noexcept;

    // The line without writing it.
    static TString FormatLogLine(ELogPriority priority, TStringBuf message, TStringBuf scope);

private:
    class TThrottlerWithLock;

    void SetCurrentLogContext(const TLogContext& context) noexcept;
    const TLogContext& GetOrCreateTracingLogContext(ELogPriority priority);
    void SetTracing(const TLogContext& context, const char* action);

    TLogContext DefaultLogContext;
    TVector<THolder<TLogContext>> TracingLogContexts;
    std::atomic<const TLogContext*> CurrentLogContext = nullptr;
    NMonitoring::TDeprecatedCounter* Errors = nullptr;
    std::atomic<NMonitoring::TDeprecatedCounter*> DroppedBytesCounter = nullptr;
    THolder<TThrottlerWithLock> Throttler;
    TAdaptiveLock Lock;
};

class TScopeLogger
{
public:
    // Inert: accepts nothing.
    TScopeLogger() = default;
    TScopeLogger(TLogger* logger, const TString& scope, NMonitoring::TDeprecatedCounter* errors) noexcept;

    // The log to write to, or null. noErrorCount: do not count an error priority.
    const TLog* Accept(ELogPriority priority, bool noErrorCount = false) const noexcept;
    void Log(const TLog& log, ELogPriority priority, TStringBuf message) const noexcept;
    // Scope "<this scope>/<name>"; the error counter given, or this handle's.
    TScopeLogger Child(const TString& name, NMonitoring::TDeprecatedCounter* errors = nullptr) const;

    const TString& GetScope() const noexcept
    {
        return Scope;
    }

private:
    TLogger* Logger = nullptr;
    TString Scope;
    NMonitoring::TDeprecatedCounter* Errors = nullptr;
};
}

// Logs a printf-style message through a TScopeLogger when it accepts the priority; the
// arguments are evaluated only then.
#define MD_LOG(scopeLogger, priority, ...) \
    do { \
        if (const TLog* mdLog_ = (scopeLogger).Accept(priority)) { \
            (scopeLogger).Log(*mdLog_, priority, ::Sprintf(__VA_ARGS__)); \
        } \
    } while (false)
