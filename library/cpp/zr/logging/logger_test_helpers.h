#pragma once

// Test doubles of the logger front end's tests (library/cpp/zr/logging and the statement
// tests of zr/zr/core/logging): a log manager that records what loggers ask of it, and a
// value that counts its formatting.

#include <library/cpp/zr/logging/logger.h>

#include <atomic>
#include <map>
#include <memory>
#include <vector>

namespace NZR::NLogging::NTesting {

////////////////////////////////////////////////////////////////////////////////

// A manager that records what the front end asks of it.
class TRecordingLogManager
    : public ILogManager
{
public:
    std::vector<TLogEvent> Events;
    std::vector<TString> SuppressedPrefixes;
    std::map<TString, ELogLevel> Levels;
    ELogLevel DefaultLevel = ELogLevel::Minimum;
    std::atomic<int> Version = 1;
    int RegisterCalls = 0;
    int UpdateAnchorCalls = 0;
    int UpdateCategoryCalls = 0;
    int GetCategoryCalls = 0;

    void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText) override
    {
        ++RegisterCalls;
        if (anchor->Registered.exchange(true)) {
            return;
        }
        anchor->SourceLocation = sourceLocation;
        anchor->AnchorMessage = TString(anchorText);
    }

    void UpdateAnchor(TLoggingAnchor* anchor) override
    {
        ++UpdateAnchorCalls;
        bool enabled = true;
        for (const auto& prefix : SuppressedPrefixes) {
            if (TStringBuf(anchor->AnchorMessage).StartsWith(prefix)) {
                enabled = false;
            }
        }
        anchor->Enabled = enabled;
        anchor->CurrentVersion = Version.load();
    }

    void Enqueue(TLogEvent&& event) override
    {
        Events.push_back(std::move(event));
    }

    const TLoggingCategory* GetCategory(TStringBuf categoryName) override
    {
        ++GetCategoryCalls;
        if (categoryName.empty()) {
            return nullptr;
        }
        auto& category = Categories_[TString(categoryName)];
        if (!category) {
            category = std::make_unique<TLoggingCategory>();
            category->Name = TString(categoryName);
            category->ManagerVersion = &Version;
            Compute(category.get());
        }
        return category.get();
    }

    void UpdateCategory(TLoggingCategory* category) override
    {
        ++UpdateCategoryCalls;
        Compute(category);
    }

    bool GetAbortOnAlert() const override
    {
        return false;
    }

    // Makes every category and anchor stale.
    void Reconfigure()
    {
        ++Version;
    }

    TString MessageText(size_t index) const
    {
        return TString(Events.at(index).Message.ToStringBuf());
    }

private:
    std::map<TString, std::unique_ptr<TLoggingCategory>> Categories_;

    void Compute(TLoggingCategory* category)
    {
        auto it = Levels.find(category->Name);
        category->MinPlainTextLevel = it == Levels.end() ? DefaultLevel : it->second;
        category->CurrentVersion = Version.load();
    }
};

// A value that counts how often it is formatted.
struct TCountedValue
{
    int* Count;
};

inline void FormatValue(TStringBuilderBase* builder, const TCountedValue& value, TStringBuf /*spec*/)
{
    ++*value.Count;
    builder->AppendString("counted");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging::NTesting
