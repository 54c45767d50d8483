#pragma once

// Helpers for tests that look at what the process-wide log manager writes. The manager
// writes on its own thread, so a test that captures standard error waits for it:
//
//   auto output = CaptureLoggedStderr([] { ZR_LOG_INFO(Logger, "Line"); });
//
// The wait is a reconfiguration with the configuration last applied here: it is handled
// after every event logged before it, with the writers flushed first.

#include "log_manager.h"

#include <gtest/gtest.h>

#include <functional>

namespace NZR::NLogging::NTesting {

////////////////////////////////////////////////////////////////////////////////

// The default configuration plus one rule: `minLevel` and above of `categories` to the
// default standard-error writer.
inline TLogManagerConfigPtr CreateConfigWithRule(ELogLevel minLevel, THashSet<TString> categories)
{
    auto config = TLogManagerConfig::CreateDefault();
    auto rule = New<TRuleConfig>();
    rule->MinLevel = minLevel;
    rule->IncludeCategories = std::move(categories);
    rule->Writers.emplace_back(DefaultStderrWriterName);
    config->Rules.push_back(std::move(rule));
    config->Postprocess();
    return config;
}

inline TLogManagerConfigPtr& LastAppliedConfig()
{
    static TLogManagerConfigPtr config = TLogManagerConfig::CreateDefault();
    return config;
}

// Applies the configuration and waits until it is in force.
inline void ApplyLogConfig(TLogManagerConfigPtr config)
{
    LastAppliedConfig() = config;
    auto result = TLogManager::Get()->Configure(std::move(config)).Get();
    ASSERT_TRUE(result.IsOK()) << ToString(result);
}

// Waits until the events that this thread logged so far are written and flushed.
inline void WaitForLoggedEvents()
{
    ApplyLogConfig(LastAppliedConfig());
}

// Standard error written while `action` runs, including the manager's lines for the
// events logged meanwhile.
inline TString CaptureLoggedStderr(const std::function<void()>& action)
{
    WaitForLoggedEvents();
    ::testing::internal::CaptureStderr();
    action();
    WaitForLoggedEvents();
    return TString(::testing::internal::GetCapturedStderr());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging::NTesting
