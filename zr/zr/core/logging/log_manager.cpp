#include "log_manager.h"

#include <zr/zr/core/misc/assert.h>
#include <zr/zr/core/misc/raw_formatter.h>

#include <library/cpp/zr/cpu_clock/clock.h>

#include <library/cpp/zr/exception/exception.h>

#include <util/system/guard.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>
#include <unistd.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

void WriteToStderr(TStringBuf text) noexcept
{
    size_t written = 0;
    while (written < text.size()) {
        auto result = ::write(2, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            break;
        }
        written += static_cast<size_t>(result);
    }
}

bool IsAsciiSpace(char ch) noexcept
{
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

bool TLogRule::IsApplicable(TStringBuf category) const
{
    TString name(category);
    if (ExcludeCategories.contains(name)) {
        return false;
    }
    return !IncludeCategories || IncludeCategories->contains(name);
}

bool TLogRule::IsApplicable(TStringBuf category, ELogLevel level) const
{
    return MinLevel <= level && level <= MaxLevel && IsApplicable(category);
}

TLogConfig TLogConfig::FromManagerConfig(const TLogManagerConfig& config)
{
    TLogConfig result;
    for (const auto& ruleConfig : config.Rules) {
        if (ruleConfig->Family != ELogFamily::PlainText) {
            continue;
        }
        TLogRule rule;
        if (ruleConfig->IncludeCategories) {
            rule.IncludeCategories.emplace(ruleConfig->IncludeCategories->begin(), ruleConfig->IncludeCategories->end());
        }
        rule.ExcludeCategories.insert(ruleConfig->ExcludeCategories.begin(), ruleConfig->ExcludeCategories.end());
        rule.MinLevel = ruleConfig->MinLevel;
        rule.MaxLevel = ruleConfig->MaxLevel;
        result.Rules.push_back(std::move(rule));
    }
    result.SuppressedMessages = config.SuppressedMessages;
    return result;
}

TLogConfig TLogConfig::CreateDefault()
{
    return FromManagerConfig(*TLogManagerConfig::CreateDefault());
}

std::optional<TLogConfig> TLogConfig::TryCreateFromEnv()
{
    auto config = TLogManagerConfig::TryCreateFromEnv();
    if (!config) {
        return std::nullopt;
    }
    return FromManagerConfig(*config);
}

////////////////////////////////////////////////////////////////////////////////

TLogManager::TLogManager()
{
    std::optional<TLogConfig> config;
    try {
        config = TLogConfig::TryCreateFromEnv();
    } catch (const std::exception& ex) {
        auto text = Format("Error configuring logging from environment variables\n%v\n", ex.what());
        WriteToStderr(text);
    }
    Configure(config ? std::move(*config) : TLogConfig::CreateDefault());
    NZR::NDetail::SetLogManagerShutdownHook([] {
        TLogManager::Get()->Shutdown();
    });
}

TLogManager* TLogManager::Get()
{
    // Constructed in place on first use and never destroyed.
    alignas(TLogManager) static char storage[sizeof(TLogManager)];
    static TLogManager* const instance = new (storage) TLogManager();
    return instance;
}

ILogManager* GetDefaultLogManager()
{
    return TLogManager::Get();
}

void TLogManager::Configure(TLogConfig config)
{
    auto newConfig = std::make_shared<const TLogConfig>(std::move(config));
    {
        auto guard = Guard(SpinLock_);
        Config_.swap(newConfig);
    }
    // After the replacement, so no computation stamps the old rules with the new version.
    ++Version_;
}

std::shared_ptr<const TLogConfig> TLogManager::GetConfig() const
{
    auto guard = Guard(SpinLock_);
    return Config_;
}

int TLogManager::GetVersion() const noexcept
{
    return Version_.load();
}

uint64_t TLogManager::GetDroppedEvents() const noexcept
{
    return DroppedEvents_.load();
}

TLoggingAnchor* TLogManager::GetAnchorListHead() const noexcept
{
    return AnchorListHead_.load();
}

bool TLogManager::GetAbortOnAlert() const
{
    return false;
}

void TLogManager::Shutdown()
{
    ShutdownRequested_.store(true);
}

////////////////////////////////////////////////////////////////////////////////

const TLoggingCategory* TLogManager::GetCategory(TStringBuf categoryName)
{
    if (categoryName.empty()) {
        return nullptr;
    }
    auto guard = Guard(SpinLock_);
    TString name(categoryName);
    if (auto it = Categories_.find(name); it != Categories_.end()) {
        return it->second.get();
    }
    auto category = std::make_unique<TLoggingCategory>();
    category->Name = name;
    category->ManagerVersion = &Version_;
    DoUpdateCategory(category.get());
    auto* result = category.get();
    Categories_.emplace(std::move(name), std::move(category));
    return result;
}

void TLogManager::UpdateCategory(TLoggingCategory* category)
{
    auto guard = Guard(SpinLock_);
    DoUpdateCategory(category);
}

void TLogManager::DoUpdateCategory(TLoggingCategory* category)
{
    auto level = ELogLevel::Maximum;
    for (const auto& rule : Config_->Rules) {
        if (rule.IsApplicable(category->Name) && rule.MinLevel < level) {
            level = rule.MinLevel;
        }
    }
    category->MinPlainTextLevel.store(level, std::memory_order_relaxed);
    category->CurrentVersion.store(GetVersion(), std::memory_order_relaxed);
}

////////////////////////////////////////////////////////////////////////////////

TString BuildAnchorMessage(::TSourceLocation sourceLocation, TStringBuf anchorText)
{
    if (anchorText.empty()) {
        return Format("%v:%v", sourceLocation.File, sourceLocation.Line);
    }
    auto text = anchorText.substr(0, anchorText.find('('));
    while (!text.empty() && IsAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return TString(text);
}

void TLogManager::RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText)
{
    if (anchor->Registered.exchange(true)) {
        return;
    }
    auto guard = Guard(SpinLock_);
    anchor->SourceLocation = sourceLocation;
    anchor->AnchorMessage = BuildAnchorMessage(sourceLocation, anchorText);
    anchor->NextAnchor = AnchorListHead_.load();
    AnchorListHead_.store(anchor);
}

void TLogManager::UpdateAnchor(TLoggingAnchor* anchor)
{
    auto guard = Guard(SpinLock_);
    bool enabled = true;
    for (const auto& prefix : Config_->SuppressedMessages) {
        if (TStringBuf(anchor->AnchorMessage).StartsWith(prefix)) {
            enabled = false;
            break;
        }
    }
    anchor->Enabled.store(enabled, std::memory_order_relaxed);
    anchor->CurrentVersion.store(GetVersion(), std::memory_order_relaxed);
}

////////////////////////////////////////////////////////////////////////////////

TString FormatLogEventLine(const TLogEvent& event)
{
    TStringBuilder builder;

    auto instant = CpuInstantToInstant(event.Instant);
    time_t seconds = static_cast<time_t>(instant.Seconds());
    struct tm localTime;
    ::localtime_r(&seconds, &localTime);
    char timeBuffer[64];
    auto timeLength = ::strftime(timeBuffer, sizeof(timeBuffer), "%Y-%m-%d %H:%M:%S", &localTime);
    builder.AppendString(TStringBuf(timeBuffer, timeLength));
    builder.AppendFormat(",%06v", static_cast<unsigned>(instant.MicroSeconds() % 1000000));

    builder.AppendChar('\t');
    builder.AppendChar(FormatLevel(event.Level));
    builder.AppendChar('\t');
    if (event.Category) {
        builder.AppendString(event.Category->Name);
    }
    builder.AppendChar('\t');
    for (char ch : event.Message.ToStringBuf()) {
        switch (ch) {
            case '\n':
                builder.AppendString(TStringBuf("\\n"));
                break;
            case '\t':
                builder.AppendString(TStringBuf("\\t"));
                break;
            default:
                builder.AppendChar(ch);
                break;
        }
    }
    builder.AppendChar('\t');
    if (event.ThreadName.Length > 0) {
        builder.AppendString(event.ThreadName.ToStringBuf());
    } else if (event.ThreadId != 0) {
        builder.AppendFormat("%x", event.ThreadId);
    }
    builder.AppendChar('\t');
    if (event.FiberId != 0) {
        builder.AppendFormat("%x", event.FiberId);
    }
    builder.AppendChar('\t');
    if (!event.TraceId.IsEmpty()) {
        builder.AppendFormat("%v", event.TraceId);
    }
    builder.AppendChar('\n');
    return builder.Flush();
}

void TLogManager::Enqueue(TLogEvent&& event)
{
    if (event.Level == ELogLevel::Fatal) {
        HandleFatalEvent(std::move(event));
    }

    if (ShutdownRequested_.load()) {
        ++DroppedEvents_;
        return;
    }

    TStringBuf category = event.Category ? TStringBuf(event.Category->Name) : TStringBuf();
    auto config = GetConfig();
    for (const auto& rule : config->Rules) {
        if (rule.IsApplicable(category, event.Level)) {
            WriteToStderr(FormatLogEventLine(event));
            return;
        }
    }
}

void TLogManager::HandleFatalEvent(TLogEvent&& event)
{
    // A fatal event after a regular shutdown still ends the process; only a second
    // fatal event waits for the first one to do so.
    ShutdownRequested_.store(true);
    if (FatalRequested_.exchange(true)) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }

    TRawFormatter<1024> formatter;
    formatter.AppendString("\n*** Fatal error ***\n");
    formatter.AppendString(event.Message.ToStringBuf());
    formatter.AppendString("\n*** Aborting ***\n");
    for (;;) {
        auto result = ::write(2, formatter.GetData(), formatter.GetBytesWritten());
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }

    // The writers of the least manager: the event's own line, when a rule takes it.
    TStringBuf category = event.Category ? TStringBuf(event.Category->Name) : TStringBuf();
    auto config = GetConfig();
    for (const auto& rule : config->Rules) {
        if (rule.IsApplicable(category, event.Level)) {
            WriteToStderr(FormatLogEventLine(event));
            break;
        }
    }

    std::terminate();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
