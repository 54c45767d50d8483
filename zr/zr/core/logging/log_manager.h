#pragma once

// TLogManager: the process-wide log manager behind GetDefaultLogManager. This is the least
// manager: it keeps categories, anchors, a rule list and the Fatal path, and writes every
// accepted event at once, on the calling thread, as one plain-text line to standard error
// (one write call per line). It has no logging thread, queues, writers, backlog limits
// or configuration objects; the full manager replaces it behind the same interface
// (Get, Shutdown and the ILogManager operations). Thread-safe; never destroyed.
//
// Configuration at construction: the preset built from ZR_LOG_LEVEL,
// ZR_LOG_INCLUDE_CATEGORIES and ZR_LOG_EXCLUDE_CATEGORIES when ZR_LOG_LEVEL is set
// (TLogManagerConfig::TryCreateFromEnv), otherwise the default preset, every category at
// Info and above. Only the plain-text rules and the suppressed messages of a
// configuration are used.

#include "config.h"

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/threading/fork_aware_spin_lock.h>

#include <util/generic/string.h>

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

// One plain-text rule.
struct TLogRule
{
    // Unset: every category not excluded.
    std::optional<std::unordered_set<TString>> IncludeCategories;
    std::unordered_set<TString> ExcludeCategories;
    ELogLevel MinLevel = ELogLevel::Minimum;
    ELogLevel MaxLevel = ELogLevel::Maximum;

    bool IsApplicable(TStringBuf category) const;
    bool IsApplicable(TStringBuf category, ELogLevel level) const;
};

struct TLogConfig
{
    std::vector<TLogRule> Rules;
    // Statements whose anchor message begins with one of these are disabled.
    std::vector<TString> SuppressedMessages;

    // The plain-text rules and the suppressed messages of a log manager configuration.
    static TLogConfig FromManagerConfig(const TLogManagerConfig& config);
    // TLogManagerConfig::CreateDefault: every category at Info and above.
    static TLogConfig CreateDefault();
    // TLogManagerConfig::TryCreateFromEnv: unset when ZR_LOG_LEVEL is unset or empty;
    // throws when it names no level ("Error parsing ELogLevel value "..."", the value
    // title-cased).
    static std::optional<TLogConfig> TryCreateFromEnv();
};

////////////////////////////////////////////////////////////////////////////////

class TLogManager
    : public ILogManager
{
public:
    static TLogManager* Get();

    void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText) override;
    void UpdateAnchor(TLoggingAnchor* anchor) override;
    void Enqueue(TLogEvent&& event) override;
    const TLoggingCategory* GetCategory(TStringBuf categoryName) override;
    void UpdateCategory(TLoggingCategory* category) override;
    bool GetAbortOnAlert() const override;

    // Replaces the rules; categories and anchors are recomputed at their next check.
    void Configure(TLogConfig config);

    // Non-fatal events are dropped from now on.
    void Shutdown();

    int GetVersion() const noexcept;
    // Events refused after Shutdown.
    uint64_t GetDroppedEvents() const noexcept;
    // The most recently registered anchor; follow NextAnchor for the others.
    TLoggingAnchor* GetAnchorListHead() const noexcept;

private:
    TLogManager();


    mutable NThreading::TForkAwareSpinLock SpinLock_;
    std::unordered_map<TString, std::unique_ptr<TLoggingCategory>> Categories_;
    std::shared_ptr<const TLogConfig> Config_;
    std::atomic<int> Version_ = 0;
    std::atomic<TLoggingAnchor*> AnchorListHead_ = nullptr;
    std::atomic<bool> ShutdownRequested_ = false;
    std::atomic<bool> FatalRequested_ = false;
    std::atomic<uint64_t> DroppedEvents_ = 0;

    void DoUpdateCategory(TLoggingCategory* category);
    std::shared_ptr<const TLogConfig> GetConfig() const;
    [[noreturn]] void HandleFatalEvent(TLogEvent&& event);
};

// The statement's anchor message: the text before the first "(", without surrounding
// blanks; for an empty text, file:line.
TString BuildAnchorMessage(::TSourceLocation sourceLocation, TStringBuf anchorText);

// The plain-text line of an event, newline included: local time with microseconds, then
// TAB-separated level letter, category, message (newlines and TABs escaped), thread name
// (or thread id in hexadecimal), fiber id in hexadecimal and trace id, the last three empty
// when absent.
TString FormatLogEventLine(const TLogEvent& event);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
