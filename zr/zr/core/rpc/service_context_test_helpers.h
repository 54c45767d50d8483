/*
 * Implements the log manager interface in memory. A logger from MakeLogger gets its category from
 * GetCategory, which creates one per name and fills in its level and version; logged events arrive
 * through Enqueue, and Messages returns a copy of their texts. One mutex guards both the
 * categories and the texts. Loggers and categories point back into the manager, so it must outlive
 * them.
 */
#pragma once

// For tests of request contexts: a log manager that keeps the text of every event, with
// every category enabled from one level on. Loggers made over it see the level test pass
// without a real log manager.
//
//   TCapturingLogManager logManager(ELogLevel::Debug);
//   auto context = New<TMyContext>(message, logManager.MakeLogger("Test"), ELogLevel::Debug);
//   ...
//   EXPECT_EQ(logManager.Messages(), (std::vector<TString>{"..."}));

#include <library/cpp/zr/logging/logger.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

class TCapturingLogManager
    : public NLogging::ILogManager
{
public:
    explicit TCapturingLogManager(NLogging::ELogLevel minLevel)
        : MinLevel_(minLevel)
    { }

    NLogging::TLogger MakeLogger(TStringBuf categoryName)
    {
        return NLogging::TLogger(this, categoryName);
    }

    std::vector<TString> Messages() const
    {
        std::lock_guard guard(Lock_);
        return Messages_;
    }

    void RegisterStaticAnchor(NLogging::TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText) override
    {
        // The exchange lets one caller through, so the location and text are written once even if
        // threads race here.
        if (anchor->Registered.exchange(true)) {
            return;
        }
        anchor->SourceLocation = sourceLocation;
        anchor->AnchorMessage = TString(anchorText);
    }

    void UpdateAnchor(NLogging::TLoggingAnchor* anchor) override
    {
        // Anchors are never switched off, which leaves the category level as the filter.
        anchor->Enabled = true;
        anchor->CurrentVersion = Version_.load();
    }

    void Enqueue(NLogging::TLogEvent&& event) override
    {
        std::lock_guard guard(Lock_);
        Messages_.emplace_back(event.Message.ToStringBuf());
    }

    const NLogging::TLoggingCategory* GetCategory(TStringBuf categoryName) override
    {
        // The empty name has no category.
        if (categoryName.empty()) {
            return nullptr;
        }
        std::lock_guard guard(Lock_);
        auto& category = Categories_[TString(categoryName)];
        if (!category) {
            category = std::make_unique<NLogging::TLoggingCategory>();
            category->Name = TString(categoryName);
            // Categories compare their own version with this counter. It stays at 1, so they do
            // not go stale.
            category->ManagerVersion = &Version_;
            UpdateCategory(category.get());
        }
        return category.get();
    }

    void UpdateCategory(NLogging::TLoggingCategory* category) override
    {
        category->MinPlainTextLevel = MinLevel_;
        category->CurrentVersion = Version_.load();
    }

    bool GetAbortOnAlert() const override
    {
        return false;
    }

private:
    const NLogging::ELogLevel MinLevel_;
    std::atomic<int> Version_ = 1;

    mutable std::mutex Lock_;
    // Held by pointer, so a category's address stays valid for the loggers that keep it.
    std::map<TString, std::unique_ptr<NLogging::TLoggingCategory>> Categories_;
    std::vector<TString> Messages_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
