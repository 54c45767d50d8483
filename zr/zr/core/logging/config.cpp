/*
 * Binds the keys of the logging configuration objects to their fields, with defaults and checks,
 * decides which events a rule takes, and builds the stderr presets. The constructors only
 * register; the checks run later, when an object is loaded or Postprocess is called. The log
 * manager's postprocessor ties the parts together: it parses every writer node to learn its
 * family, then holds each rule against the result. The presets fill their fields by hand, so they
 * end with Postprocess to pass through the same checks.
 */
#include "config.h"

#include <zr/zr/core/misc/error.h>

#include <util/string/split.h>
#include <util/system/env.h>

#include <limits>

namespace NZR::NLogging {

using namespace NKTree;

////////////////////////////////////////////////////////////////////////////////

TRuleConfig::TRuleConfig()
{
    RegisterParameter("include_categories", IncludeCategories).Default();
    RegisterParameter("exclude_categories", ExcludeCategories).Default();
    // Both bounds are inclusive, so the two defaults together let every level through.
    RegisterParameter("min_level", MinLevel).Default(ELogLevel::Minimum);
    RegisterParameter("max_level", MaxLevel).Default(ELogLevel::Maximum);
    // A rule that gives no family takes plain-text events only; to feed a JSON writer it must say
    // "structured", or the log manager's postprocessor rejects the pair.
    RegisterParameter("family", Family).Alias("message_format").Default(ELogFamily::PlainText);
    RegisterParameter("writers", Writers).NonEmpty();
}

// Answers for the category as a whole, so true here doesn't promise that some level passes: a rule
// from error to debug still matches its categories.
bool TRuleConfig::IsApplicable(TStringBuf category, ELogFamily family) const
{
    if (Family != family) {
        return false;
    }
    if (ExcludeCategories.contains(category)) {
        return false;
    }
    // The negation asks whether the optional holds a set, not whether that set is empty; an empty
    // set goes on to contains and matches nothing.
    return !IncludeCategories || IncludeCategories->contains(category);
}

bool TRuleConfig::IsApplicable(TStringBuf category, ELogLevel level, ELogFamily family) const
{
    // Relies on ELogLevel being declared in order of severity: from Info to Error, Warning passes
    // while Debug and Alert don't.
    return IsApplicable(category, family) && MinLevel <= level && level <= MaxLevel;
}

////////////////////////////////////////////////////////////////////////////////

TLogWriterConfig::TLogWriterConfig()
{
    RegisterParameter("type", Type);
    RegisterParameter("format", Format).Alias("accepted_message_format").Default(ELogFormat::PlainText);
    RegisterParameter("rate_limit", RateLimit).Default();
    RegisterParameter("common_fields", CommonFields).Default();
    // Unset is a third state beside true and false; AreSystemMessagesEnabled resolves it by
    // family, so no fixed default may be put here.
    RegisterParameter("enable_system_messages", EnableSystemMessages).Alias("enable_control_messages").Default();
    RegisterParameter("enable_source_location", EnableSourceLocation).Default(false);
    RegisterParameter("json_format", JsonFormat).Default();

    // GetFamily answers the same before and after this step, but code that looks at Format itself
    // can count on Json only once it has run.
    RegisterPostprocessor([this] {
        // "structured" is accepted input meaning JSON output.
        if (Format == ELogFormat::Structured) {
            Format = ELogFormat::Json;
        }
    });
}

ELogFamily TLogWriterConfig::GetFamily() const
{
    // Compares with PlainText alone, so a format added to the enum counts as structured unless
    // this line changes.
    return Format == ELogFormat::PlainText ? ELogFamily::PlainText : ELogFamily::Structured;
}

bool TLogWriterConfig::AreSystemMessagesEnabled() const
{
    return EnableSystemMessages.value_or(GetFamily() == ELogFamily::PlainText);
}

////////////////////////////////////////////////////////////////////////////////

TFileLogWriterConfig::TFileLogWriterConfig()
{
    RegisterParameter("file_name", FileName);
    RegisterParameter("enable_compression", EnableCompression).Default(false);
    RegisterParameter("compression_method", CompressionMethod).Default(ECompressionMethod::Gzip);
    // 6 lies within the limits of both methods, so switching only the method keeps the
    // configuration valid.
    RegisterParameter("compression_level", CompressionLevel).Default(6);

    // The permitted range depends on two keys, so it can be checked only after both have been
    // loaded.
    RegisterPostprocessor([this] {
        if (CompressionMethod == ECompressionMethod::Gzip && (CompressionLevel < 0 || CompressionLevel > 9)) {
            THROW_ERROR_EXCEPTION("Invalid \"compression_level\" attribute for \"gzip\" compression method");
        }
        // Only the upper end is checked, because zstd has negative levels: -5 passes and 23 fails.
        if (CompressionMethod == ECompressionMethod::Zstd && CompressionLevel > 22) {
            THROW_ERROR_EXCEPTION("Invalid \"compression_level\" attribute for \"zstd\" compression method");
        }
    });
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// The largest timeout whose doubled sum with the dequeue period still fits a duration.
constexpr TDuration MaxRequestSuppressionTimeout =
    TDuration::MicroSeconds(TDuration::Max().MicroSeconds() / 2 - LogManagerDequeuePeriod.MicroSeconds());

} // namespace

TLogManagerConfig::TLogManagerConfig()
{
    RegisterParameter("flush_period", FlushPeriod).Default();
    RegisterParameter("watch_period", WatchPeriod).Default();
    RegisterParameter("check_space_period", CheckSpacePeriod).Default();
    // The LL suffix makes the product 64-bit; 5368709120 doesn't fit a 32-bit int.
    RegisterParameter("min_disk_space", MinDiskSpace).GreaterThanOrEqual(0).Default(5LL * 1024 * 1024 * 1024);
    RegisterParameter("high_backlog_watermark", HighBacklogWatermark).GreaterThanOrEqual(0).Default(10'000'000);
    RegisterParameter("low_backlog_watermark", LowBacklogWatermark).GreaterThanOrEqual(0).Default(1'000'000);
    RegisterParameter("shutdown_grace_timeout", ShutdownGraceTimeout).Default(TDuration::Seconds(1));
    RegisterParameter("writers", Writers);
    RegisterParameter("rules", Rules);
    RegisterParameter("suppressed_messages", SuppressedMessages).Default();
    RegisterParameter("category_rate_limits", CategoryRateLimits).Default();
    RegisterParameter("request_suppression_timeout", RequestSuppressionTimeout)
        .Alias("trace_suppression_timeout")
        .Default(TDuration::Zero());
    RegisterParameter("enable_anchor_profiling", EnableAnchorProfiling).Default(false);
    RegisterParameter("min_logged_message_rate_to_profile", MinLoggedMessageRateToProfile).Default(1.0);
    RegisterParameter("abort_on_alert", AbortOnAlert).Default(false);
    RegisterParameter("compression_thread_count", CompressionThreadCount).Default(1);

    RegisterPostprocessor([this] {
        // Every writer is parsed before any rule is looked at.
        THashMap<TString, ELogFamily> writerNameToFamily;
        // The map has no fixed order, so with several malformed writers any one of them may be the
        // one reported.
        for (const auto& [name, node] : Writers) {
            try {
                // Parsed only to validate the common keys and learn the family; the result is
                // dropped and the node stays in Writers.
                auto writerConfig = ConvertTo<TLogWriterConfigPtr>(node);
                ZR_VERIFY(writerNameToFamily.emplace(name, writerConfig->GetFamily()).second);
            } catch (const std::exception& ex) {
                THROW_ERROR_EXCEPTION("Malformed configuration of writer %Qv", name) << TError(ex);
            }
        }

        // Rules have no names, so the zero-based index identifies one in the message: the second
        // is "rule 1".
        for (size_t ruleIndex = 0; ruleIndex < Rules.size(); ++ruleIndex) {
            const auto& rule = Rules[ruleIndex];
            for (const auto& writerName : rule->Writers) {
                // A lookup by operator[] would insert an unknown name with a default family and
                // hide the mistake.
                auto it = writerNameToFamily.find(writerName);
                if (it == writerNameToFamily.end()) {
                    THROW_ERROR_EXCEPTION("Unknown writer %Qv", writerName);
                }
                if (it->second != rule->Family) {
                    THROW_ERROR_EXCEPTION("Writer %Qv has family %Qlv while rule %v has family %Qlv",
                        writerName,
                        it->second,
                        ruleIndex,
                        rule->Family);
                }
            }
        }

        // The log manager keeps suppressed request ids for 2 * (timeout + dequeue period);
        // a larger timeout would overflow that product when the configuration is applied.
        if (RequestSuppressionTimeout > MaxRequestSuppressionTimeout) {
            // The comparison is in microseconds, the message in whole milliseconds. Half of the
            // 64-bit maximum less 30000 is 9223372036854745807, shown as 9223372036854745 ms.
            THROW_ERROR_EXCEPTION("\"request_suppression_timeout\" of %v ms is too large; at most %v ms is allowed",
                RequestSuppressionTimeout.MilliSeconds(),
                MaxRequestSuppressionTimeout.MilliSeconds());
        }
    });
}

////////////////////////////////////////////////////////////////////////////////

namespace {

std::optional<ELogLevel> GetLogLevelFromEnv()
{
    // GetEnv gives an empty string for an unset variable, so unset and empty are treated alike.
    auto text = GetEnv("ZR_LOG_LEVEL");
    if (text.empty()) {
        return std::nullopt;
    }
    // debug, DEBUG and dEBUG all name Debug; nothing is trimmed.
    text.to_title();
    // FromString wants the literal as declared, which works because each level is one capitalized
    // word: "WARNING" has become "Warning". An unknown name throws with the changed spelling in
    // the message.
    return TEnumTraits<ELogLevel>::FromString(text);
}

// The base writer configuration of type "stderr" joined with the typed one.
IMapNodePtr BuildStderrWriterNode()
{
    auto writerConfig = New<TLogWriterConfig>();
    writerConfig->Type = TStderrLogWriterConfig::Type;
    auto stderrWriterConfig = New<TStderrLogWriterConfig>();
    // The stderr kind registers no keys of its own, so the node holds just the common ones.
    return writerConfig->BuildFullConfig(stderrWriterConfig);
}

} // namespace

TLogManagerConfigPtr TLogManagerConfig::CreateStderrLogger(ELogLevel logLevel)
{
    auto rule = New<TRuleConfig>();
    rule->MinLevel = logLevel;
    // Must equal the key under which the writer is added below, or Postprocess throws "Unknown
    // writer".
    rule->Writers.emplace_back(DefaultStderrWriterName);

    auto config = New<TLogManagerConfig>();
    config->Rules.push_back(std::move(rule));
    config->Writers.emplace(DefaultStderrWriterName, BuildStderrWriterNode());
    config->MinDiskSpace = 0;
    config->HighBacklogWatermark = 100'000;
    config->LowBacklogWatermark = 100'000;
    // New only sets defaults; without this call the hand-filled rule and writer would go
    // unchecked.
    config->Postprocess();
    return config;
}

TLogManagerConfigPtr TLogManagerConfig::CreateDefault()
{
    return CreateStderrLogger(ELogLevel::Info);
}

TLogManagerConfigPtr TLogManagerConfig::TryCreateFromEnv()
{
    // The level alone decides whether there is a preset; category variables without it have no
    // effect.
    auto level = GetLogLevelFromEnv();
    if (!level) {
        return nullptr;
    }

    auto excludeCategories = GetEnv("ZR_LOG_EXCLUDE_CATEGORIES");
    auto includeCategories = GetEnv("ZR_LOG_INCLUDE_CATEGORIES");

    auto rule = New<TRuleConfig>();
    rule->Writers.emplace_back(DefaultStderrWriterName);
    rule->MinLevel = *level;

    // Empty names are left out; names are not trimmed.
    if (!excludeCategories.empty()) {
        for (auto& category : SplitString(excludeCategories.data(), excludeCategories.size(), ",")) {
            rule->ExcludeCategories.insert(std::move(category));
        }
    }
    if (!includeCategories.empty()) {
        auto categories = SplitString(includeCategories.data(), includeCategories.size(), ",");
        // A value such as "," yields no names. Creating the set before this test would leave it
        // empty and so reject every category, instead of accepting all.
        if (!categories.empty()) {
            rule->IncludeCategories.emplace();
            for (auto& category : categories) {
                rule->IncludeCategories->insert(std::move(category));
            }
        }
    }

    auto config = New<TLogManagerConfig>();
    config->Rules.push_back(std::move(rule));
    config->MinDiskSpace = 0;
    config->HighBacklogWatermark = std::numeric_limits<int>::max();
    config->LowBacklogWatermark = 0;
    ZR_VERIFY(config->Writers.emplace(DefaultStderrWriterName, BuildStderrWriterNode()).second);
    config->Postprocess();
    return config;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
