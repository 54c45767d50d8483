#pragma once

// The configuration of native logging, as configuration objects (ktree/kson_serializable.h):
// the log manager's (TLogManagerConfig: writers by name, rules, backlog limits, periods),
// a writer's common keys (TLogWriterConfig) and those of its kind (TFileLogWriterConfig,
// TStderrLogWriterConfig), and a rule (TRuleConfig: categories, levels, family, writers).
// The log manager starts from one of the presets:
//
//   auto config = TLogManagerConfig::TryCreateFromEnv();   // ZR_LOG_LEVEL and categories
//   if (!config) {
//       config = TLogManagerConfig::CreateDefault();        // Info and above to stderr
//   }
//
// Objects are built, loaded and postprocessed on one thread, then only read (from any
// thread); they are shared by reference count.

#include <zr/zr/core/json/config.h>
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/kson_serializable.h>

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/string/enum.h>

#include <util/datetime/base.h>
#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

//! The output format of a writer; Structured is accepted on input and read as Json.
DEFINE_ENUM(ELogFormat,
    ((PlainText)(0))((Json)(1))((Structured)(2))((Kson)(3)));

DEFINE_ENUM(ECompressionMethod,
    ((Gzip)(0))((Zstd)(1)));

//! The name under which every preset registers its one writer (its type is "stderr").
constexpr TStringBuf DefaultStderrWriterName = "Stderr";

//! The log manager's dequeue period. Suppressed request ids live twice the sum of the
//! suppression timeout and this period, which bounds the timeout.
constexpr TDuration LogManagerDequeuePeriod = TDuration::MilliSeconds(30);

DECLARE_REFCOUNTED_CLASS(TRuleConfig)
DECLARE_REFCOUNTED_CLASS(TLogWriterConfig)
DECLARE_REFCOUNTED_CLASS(TFileLogWriterConfig)
DECLARE_REFCOUNTED_CLASS(TStderrLogWriterConfig)
DECLARE_REFCOUNTED_CLASS(TLogManagerConfig)

////////////////////////////////////////////////////////////////////////////////

//! Which events go to which writers: events of some categories, within a range of levels,
//! of one family.
class TRuleConfig
    : public NKTree::TKsonSerializable
{
public:
    //! "include_categories": unset means every category; an empty set means none.
    std::optional<THashSet<TString>> IncludeCategories;
    //! "exclude_categories": wins over inclusion.
    THashSet<TString> ExcludeCategories;
    //! "min_level" and "max_level", both inclusive; nothing ties one to the other.
    ELogLevel MinLevel;
    ELogLevel MaxLevel;
    //! "family", alias "message_format".
    ELogFamily Family;
    //! "writers": required and not empty; names of the log manager's writers.
    std::vector<TString> Writers;

    TRuleConfig();

    //! The family matches and the category is included and not excluded (exact bytes).
    bool IsApplicable(TStringBuf category, ELogFamily family) const;
    //! The same, and MinLevel <= level <= MaxLevel.
    bool IsApplicable(TStringBuf category, ELogLevel level, ELogFamily family) const;
};

DEFINE_REFCOUNTED_TYPE(TRuleConfig)

////////////////////////////////////////////////////////////////////////////////

//! The keys every writer has. A writer's node also holds the keys of its kind, which this
//! class drops (and the kind's class drops these).
class TLogWriterConfig
    : public NKTree::TKsonSerializable
{
public:
    //! "type": required; selects the writer kind ("file", "stderr").
    TString Type;
    //! "format", alias "accepted_message_format"; never Structured after postprocessing.
    ELogFormat Format;
    //! "rate_limit": handed to the writer's rate limit.
    std::optional<int64_t> RateLimit;
    //! "common_fields": extra fields of structured output.
    THashMap<TString, NKTree::INodePtr> CommonFields;
    //! "enable_system_messages", alias "enable_control_messages"; unset: by family.
    std::optional<bool> EnableSystemMessages;
    //! "enable_source_location".
    bool EnableSourceLocation;
    //! "json_format": the JSON output options; null stands for the defaults.
    NJson::TJsonFormatConfigPtr JsonFormat;

    TLogWriterConfig();

    //! PlainText for the plain-text format, Structured for every other.
    ELogFamily GetFamily() const;
    //! EnableSystemMessages when set, otherwise whether the family is PlainText.
    bool AreSystemMessagesEnabled() const;

    //! One writer node: this configuration's saved keys, then the typed configuration's
    //! keys that this one lacks.
    template <class TTypedConfigPtr>
    NKTree::IMapNodePtr BuildFullConfig(const TTypedConfigPtr& typedConfig);
};

DEFINE_REFCOUNTED_TYPE(TLogWriterConfig)

class TFileLogWriterConfig
    : public NKTree::TKsonSerializable
{
public:
    static constexpr TStringBuf Type = "file";

    //! "file_name": required.
    TString FileName;
    //! "enable_compression".
    bool EnableCompression;
    //! "compression_method".
    ECompressionMethod CompressionMethod;
    //! "compression_level": 0 to 9 for gzip, at most 22 for zstd (checked whatever
    //! EnableCompression says).
    int CompressionLevel;

    TFileLogWriterConfig();
};

DEFINE_REFCOUNTED_TYPE(TFileLogWriterConfig)

class TStderrLogWriterConfig
    : public NKTree::TKsonSerializable
{
public:
    static constexpr TStringBuf Type = "stderr";
};

DEFINE_REFCOUNTED_TYPE(TStderrLogWriterConfig)

////////////////////////////////////////////////////////////////////////////////

class TLogManagerConfig
    : public NKTree::TKsonSerializable
{
public:
    std::optional<TDuration> FlushPeriod;
    //! The period of the manager's poll of its file watches. No file is watched on this
    //! platform, so the poll finds nothing (Reopen is how a moved file is taken up again).
    std::optional<TDuration> WatchPeriod;
    std::optional<TDuration> CheckSpacePeriod;
    //! Bytes; at least 0.
    int64_t MinDiskSpace;
    //! Enqueued events above which logging is suspended; at least 0.
    int HighBacklogWatermark;
    //! Enqueued events below which it resumes; at least 0.
    int LowBacklogWatermark;
    TDuration ShutdownGraceTimeout;
    //! Required; a rule is referred to by its position.
    std::vector<TRuleConfigPtr> Rules;
    //! Required; each writer's whole node, parsed again by the writer's factory.
    THashMap<TString, NKTree::IMapNodePtr> Writers;
    //! Call sites whose anchor message begins with one of these are disabled.
    std::vector<TString> SuppressedMessages;
    //! Bytes per second, by category, handed to every writer.
    THashMap<TString, int64_t> CategoryRateLimits;
    //! Alias "trace_suppression_timeout"; zero turns request suppression off.
    TDuration RequestSuppressionTimeout;
    bool EnableAnchorProfiling;
    double MinLoggedMessageRateToProfile;
    bool AbortOnAlert;
    int CompressionThreadCount;

    //! Registers the keys and the postprocessor that checks that every writer node parses,
    //! that rules name known writers of their own family and that the suppression timeout
    //! fits the log manager's arithmetic.
    TLogManagerConfig();

    //! Every category from `logLevel` upward to one standard-error writer.
    static TLogManagerConfigPtr CreateStderrLogger(ELogLevel logLevel);
    //! CreateStderrLogger(Info).
    static TLogManagerConfigPtr CreateDefault();
    //! Null when ZR_LOG_LEVEL is unset or empty; otherwise one rule from that level (any
    //! letter case) with the categories of ZR_LOG_INCLUDE_CATEGORIES and
    //! ZR_LOG_EXCLUDE_CATEGORIES (names separated by ","). A level that names no
    //! ELogLevel throws TSimpleException "Error parsing ELogLevel value "..."".
    static TLogManagerConfigPtr TryCreateFromEnv();
};

DEFINE_REFCOUNTED_TYPE(TLogManagerConfig)

////////////////////////////////////////////////////////////////////////////////

template <class TTypedConfigPtr>
NKTree::IMapNodePtr TLogWriterConfig::BuildFullConfig(const TTypedConfigPtr& typedConfig)
{
    auto* factory = NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
    auto result = factory->CreateMap();
    auto addChildren = [&](const NKTree::INodePtr& source) {
        auto sourceMap = source->AsMap();
        for (const auto& [key, child] : sourceMap->GetChildren()) {
            sourceMap->RemoveChild(child);
            // On a clash the value already added stays.
            result->AddChild(key, child);
        }
    };
    addChildren(NKTree::ConvertToNode(this, factory));
    addChildren(NKTree::ConvertToNode(typedConfig, factory));
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
