#pragma once

// The logging front end of the framework: levels (ELogLevel), the logger handle (TLogger,
// bound to one category of one log manager), the event record (TLogEvent) handed to the
// manager through ILogManager, per-statement anchors, message building in per-thread
// chunks (TMessageStringBuilder) and the ZR_LOG_* statement macros:
//
//   static const NZR::NLogging::TLogger Logger("Concurrency");
//   ZR_LOG_INFO(Logger, "Thread pool reconfigured (ThreadPoolSize: %v -> %v)", oldSize, newSize);
//   ZR_LOG_ERROR(Logger, error, "Request failed (RequestId: %v)", requestId);
//   ZR_LOG_FATAL(Logger, "Cannot go on");   // never returns
//
// A statement below the logger's own minimum level costs one comparison; one below the
// category's level costs one call and a few atomic loads. Loggers are immutable after
// construction and may be used from any thread at once; builders and counters are
// per thread.

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/memory/ref.h>
#include <library/cpp/zr/misc/assert.h>
#include <library/cpp/zr/misc/guid.h>
#include <library/cpp/zr/string/enum.h>
#include <library/cpp/zr/string/format.h>
#include <library/cpp/zr/string/string_builder.h>

#include <util/generic/kexception.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/system/src_root.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace NZR {

// The error of ZR_LOG_*(logger, error, format, ...) belongs to the layer above
// (zr/zr/core/misc/error.h): a statement that logs one includes it.
template <class T>
class TErrorOr;
using TError = TErrorOr<void>;
void FormatValue(TStringBuilderBase* builder, const TError& error, TStringBuf spec);

} // namespace NZR

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

// Levels in increasing severity. Minimum and Maximum are bounds: no statement logs at
// them. A Fatal statement ends the process.
DEFINE_ENUM(ELogLevel,
    (Minimum)(Trace)(Debug)(Info)(Warning)(Error)(Alert)(Fatal)(Maximum));

// The family of an event: every event of a log statement is PlainText.
DEFINE_ENUM(ELogFamily,
    (PlainText)(Structured));

// The one-letter code of a level ("?TDIWEAF?" by value; '?' outside the table).
char FormatLevel(ELogLevel level) noexcept;

////////////////////////////////////////////////////////////////////////////////

// A thread name as carried by contexts and events: at most 15 bytes, zero-padded.
struct TLoggingThreadName
{
    char Buffer[16] = {};
    int Length = 0;

    TStringBuf ToStringBuf() const noexcept
    {
        return TStringBuf(Buffer, static_cast<size_t>(Length));
    }
};

// What a log statement captures about the calling thread (see GetLoggingContext).
struct TLoggingContext
{
    TCpuInstant Instant = 0;
    uint64_t ThreadId = 0;
    TLoggingThreadName ThreadName;
    uint64_t FiberId = 0;
    TGuid TraceId;
    TGuid RequestId;
    // Views the current trace context's tag: valid only while the statement runs.
    TStringBuf TraceLoggingTag;
};

// The snapshot of the calling thread for one statement: clock, thread id and cached name,
// fiber id, and the current trace context's ids and logging tag (zero and empty without
// one). Defined with the logging context of the thread (zr/zr/core/logging/log.h).
TLoggingContext GetLoggingContext();

////////////////////////////////////////////////////////////////////////////////

// One category, created and owned by its log manager and never destroyed while the
// manager lives; loggers and events keep plain pointers to it.
struct TLoggingCategory
{
    TString Name;
    // The lowest level some plain-text rule accepts for this category; Maximum for none.
    std::atomic<ELogLevel> MinPlainTextLevel = ELogLevel::Minimum;
    // The manager version at which MinPlainTextLevel was computed.
    std::atomic<int> CurrentVersion = 0;
    // The manager's configuration version.
    const std::atomic<int>* ManagerVersion = nullptr;
};

// One log record; moved, never copied, on its way to the writers.
struct TLogEvent
{
    const TLoggingCategory* Category = nullptr;
    ELogLevel Level = ELogLevel::Minimum;
    ELogFamily Family = ELogFamily::PlainText;
    bool Essential = false;
    TSharedRef Message;
    // The payload of structured events (a map fragment); empty in plain-text events.
    NKson::TKsonString StructuredMessage;
    TCpuInstant Instant = 0;
    uint64_t ThreadId = 0;
    TLoggingThreadName ThreadName;
    uint64_t FiberId = 0;
    TGuid TraceId;
    TGuid RequestId;
    // Repository-relative; a string literal.
    TStringBuf SourceFile;
    int SourceLine = -1;

    TLogEvent() = default;
    TLogEvent(TLogEvent&&) = default;
    TLogEvent& operator=(TLogEvent&&) = default;
    TLogEvent(const TLogEvent&) = delete;
    TLogEvent& operator=(const TLogEvent&) = delete;
};

// One per log statement: created on the statement's first run, never destroyed.
struct TLoggingAnchor
{
    struct TCounter
    {
        std::atomic<int64_t> Current = 0;
        int64_t Previous = 0;
    };

    std::atomic<bool> Registered = false;
    ::TSourceLocation SourceLocation = ::TSourceLocation(TStringBuf(), 0);
    TString AnchorMessage;
    TLoggingAnchor* NextAnchor = nullptr;
    std::atomic<int> CurrentVersion = 0;
    std::atomic<bool> Enabled = false;
    TCounter MessageCounter;
    TCounter ByteCounter;
};

// Static storage for one T, constructed in place when the storage is and never destroyed.
// A block-scope static of this type is constructed once, thread-safely, on first use.
template <class T>
class TLeakyStorage
{
public:
    TLeakyStorage()
    {
        new (Buffer_) T();
    }

    TLeakyStorage(const TLeakyStorage&) = delete;
    TLeakyStorage& operator=(const TLeakyStorage&) = delete;

    T* Get() noexcept
    {
        return std::launder(reinterpret_cast<T*>(Buffer_));
    }

private:
    alignas(T) char Buffer_[sizeof(T)];
};

////////////////////////////////////////////////////////////////////////////////

// What a logger needs of a log manager. Implementations are process-wide and outlive
// every logger that points at them; all operations may be called from any thread.
struct ILogManager
{
    virtual ~ILogManager() = default;

    // Registers the anchor once; later calls for the same anchor do nothing.
    virtual void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText) = 0;
    // Recomputes the anchor's Enabled and stamps its CurrentVersion.
    virtual void UpdateAnchor(TLoggingAnchor* anchor) = 0;
    // Takes the event over (writes, queues or drops it); does not return for Fatal.
    virtual void Enqueue(TLogEvent&& event) = 0;
    // The one category of that name, computed on first use; null for an empty name.
    virtual const TLoggingCategory* GetCategory(TStringBuf categoryName) = 0;
    // Recomputes a stale category and stamps its version.
    virtual void UpdateCategory(TLoggingCategory* category) = 0;
    virtual bool GetAbortOnAlert() const = 0;
};

// The process-wide log manager. Defined with the manager (zr/zr/core/logging), as is the
// constructor of its loggers, TLogger(categoryName): a program that logs to it links it.
ILogManager* GetDefaultLogManager();

////////////////////////////////////////////////////////////////////////////////

class TLogger
{
public:
    // An empty logger: rejects every level without calling any manager.
    TLogger() = default;

    // A logger of the category on the default log manager (defined with that manager).
    explicit TLogger(TStringBuf categoryName);
    TLogger(ILogManager* logManager, TStringBuf categoryName);

    // A copy whose messages carry `tag` (appended as a message tag).
    TLogger WithTag(TString tag) const;

    ILogManager* GetLogManager() const noexcept
    {
        return LogManager_;
    }

    const TLoggingCategory* GetCategory() const noexcept
    {
        return Category_;
    }

    bool IsEssential() const noexcept
    {
        return Essential_;
    }

    const TString& GetTag() const noexcept
    {
        return Tag_;
    }

    bool IsLevelEnabled(ELogLevel level) const
    {
        if (level < MinLevel_) {
            return false;
        }
        return IsLevelEnabledHeavy(level);
    }

    bool IsLevelEnabledHeavy(ELogLevel level) const;

    bool IsAnchorUpToDate(const TLoggingAnchor& anchor) const;
    void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf message) const;
    void UpdateAnchor(TLoggingAnchor* anchor) const;

    void Write(TLogEvent&& event) const;

private:
    ILogManager* LogManager_ = nullptr;
    const TLoggingCategory* Category_ = nullptr;
    bool Essential_ = false;
    ELogLevel MinLevel_ = ELogLevel::Maximum;
    TString Tag_;
    // No statement of this program adds structured tags; kept with the logger's copies.
    std::vector<std::pair<TString, NKson::TKsonString>> StructuredTags_;
};

////////////////////////////////////////////////////////////////////////////////
// Message building.

// The tag of the ref-counted tracker under which message chunks are counted.
struct TMessageBufferTag
{ };

// A string builder whose memory comes from the calling thread's current chunk: a message
// takes a slice of it, and the slice keeps the chunk alive for as long as the message
// lives. Belongs to one thread.
class TMessageStringBuilder
    : public TStringBuilderBase
{
public:
    // The size of a regular chunk: 128 KiB less 64 bytes.
    static constexpr size_t ChunkSize = 128 * 1024 - 64;

    TMessageStringBuilder() = default;
    ~TMessageStringBuilder() override;

    // The text built so far, sharing the builder's reference to its chunk; empty for an
    // empty builder. The builder is not changed.
    TSharedRef Flush();

    // From now on messages of this thread take blocks of their own.
    static void DisablePerThreadCache();

protected:
    void DoReset() override;
    void DoPreallocate(size_t size) override;

private:
    struct TPerThreadCache
    {
        ~TPerThreadCache();

        TSharedMutableRef Chunk;
        size_t ChunkOffset = 0;
    };

    TSharedMutableRef Buffer_;

    static thread_local TPerThreadCache* Cache_;
    static thread_local bool CacheDestroyed_;

    static TPerThreadCache* GetCache();
};

struct TLogMessage
{
    TSharedRef MessageRef;
    // The statement's format string or plain message; empty for a single value.
    TStringBuf Anchor;
};

namespace NDetail {

bool HasMessageTags(const TLoggingContext& context, const TLogger& logger) noexcept;
void AppendMessageTags(TStringBuilderBase* builder, const TLoggingContext& context, const TLogger& logger);

// The formatted text; tags join a parenthesised list the format ends with, or open one.
template <class... TArgs>
void AppendLogMessageWithFormat(
    TStringBuilderBase* builder,
    const TLoggingContext& context,
    const TLogger& logger,
    TStringBuf format,
    const TArgs&... args)
{
    if (!HasMessageTags(context, logger)) {
        Format(builder, format, args...);
        return;
    }
    if (format.size() >= 2 && format.back() == ')') {
        Format(builder, format.substr(0, format.size() - 1), args...);
        builder->AppendString(TStringBuf(", "));
    } else {
        Format(builder, format, args...);
        builder->AppendString(TStringBuf(" ("));
    }
    AppendMessageTags(builder, context, logger);
    builder->AppendChar(')');
}

// The text appended as it is, then " (" + tags + ")" when there are tags.
TLogMessage BuildLogMessage(const TLoggingContext& context, const TLogger& logger, TStringBuf message);

// A literal without arguments is not a format: "%" stays as written.
template <size_t N>
TLogMessage BuildLogMessage(const TLoggingContext& context, const TLogger& logger, const char (&message)[N])
{
    return BuildLogMessage(context, logger, TStringBuf(message));
}

template <size_t N, class TArg, class... TArgs>
TLogMessage BuildLogMessage(
    const TLoggingContext& context,
    const TLogger& logger,
    const char (&format)[N],
    const TArg& arg,
    const TArgs&... args)
{
    TMessageStringBuilder builder;
    TStringBuf formatBuf(format);
    AppendLogMessageWithFormat(&builder, context, logger, formatBuf, arg, args...);
    return {builder.Flush(), formatBuf};
}

// The formatted literal (interpreted even without arguments), a newline, the error.
template <size_t N, class... TArgs>
TLogMessage BuildLogMessage(
    const TLoggingContext& context,
    const TLogger& logger,
    const TError& error,
    const char (&format)[N],
    const TArgs&... args)
{
    TMessageStringBuilder builder;
    TStringBuf formatBuf(format);
    AppendLogMessageWithFormat(&builder, context, logger, formatBuf, args...);
    builder.AppendChar('\n');
    FormatValue(&builder, error, TStringBuf());
    return {builder.Flush(), formatBuf};
}

// A single value of any formattable type; no anchor text.
template <class T>
TLogMessage BuildLogMessage(const TLoggingContext& context, const TLogger& logger, const T& value)
{
    TMessageStringBuilder builder;
    FormatValue(&builder, value, TStringBuf());
    if (HasMessageTags(context, logger)) {
        builder.AppendString(TStringBuf(" ("));
        AppendMessageTags(&builder, context, logger);
        builder.AppendChar(')');
    }
    return {builder.Flush(), TStringBuf()};
}

TLogEvent CreateLogEvent(const TLoggingContext& context, const TLogger& logger, ELogLevel level);

void LogEventImpl(
    const TLoggingContext& context,
    const TLogger& logger,
    ELogLevel level,
    ::TSourceLocation sourceLocation,
    TSharedRef message);

// Anchor profiling of one statement on one thread: every 256th message flushes the
// thread's counters into the anchor.
inline void CountLogMessage(TLoggingAnchor* anchor, int64_t* byteCounter, uint8_t* messageCounter, size_t messageSize) noexcept
{
    *byteCounter += static_cast<int64_t>(messageSize);
    if (++*messageCounter == 0) {
        anchor->MessageCounter.Current.fetch_add(256);
        anchor->ByteCounter.Current.fetch_add(*byteCounter);
        *byteCounter = 0;
    }
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging

namespace NZR {

using NLogging::ELogLevel;
using NLogging::TLogger;

} // namespace NZR

////////////////////////////////////////////////////////////////////////////////
// Statements.

#define ZR_LOG_EVENT(logger, level, ...) \
    do { \
        const auto& zrLogger__ = (logger); \
        const auto zrLevel__ = (level); \
        if (!zrLogger__.IsLevelEnabled(zrLevel__)) { \
            break; \
        } \
        const ::TSourceLocation zrLocation__(K_STATIC_FILE.As<::TStringBuf>(), __LINE__); \
        static ::NZR::NLogging::TLeakyStorage<::NZR::NLogging::TLoggingAnchor> zrAnchorStorage__; \
        auto* zrAnchor__ = zrAnchorStorage__.Get(); \
        const bool zrAnchorUpToDate__ = zrLogger__.IsAnchorUpToDate(*zrAnchor__); \
        if (zrAnchorUpToDate__ && !zrAnchor__->Enabled.load(::std::memory_order_relaxed)) { \
            break; \
        } \
        const auto zrLoggingContext__ = ::NZR::NLogging::GetLoggingContext(); \
        auto zrMessage__ = ::NZR::NLogging::NDetail::BuildLogMessage( \
            zrLoggingContext__, zrLogger__, __VA_ARGS__); \
        if (!zrAnchorUpToDate__) { \
            zrLogger__.RegisterStaticAnchor(zrAnchor__, zrLocation__, zrMessage__.Anchor); \
            zrLogger__.UpdateAnchor(zrAnchor__); \
        } \
        if (!zrAnchor__->Enabled.load(::std::memory_order_relaxed)) { \
            break; \
        } \
        static thread_local int64_t zrByteCounter__; \
        static thread_local uint8_t zrMessageCounter__; \
        ::NZR::NLogging::NDetail::CountLogMessage( \
            zrAnchor__, &zrByteCounter__, &zrMessageCounter__, zrMessage__.MessageRef.Size()); \
        ::NZR::NLogging::NDetail::LogEventImpl( \
            zrLoggingContext__, zrLogger__, zrLevel__, zrLocation__, \
            ::std::move(zrMessage__.MessageRef)); \
    } while (false)

#define ZR_LOG_TRACE(logger, ...) ZR_LOG_EVENT(logger, ::NZR::NLogging::ELogLevel::Trace, __VA_ARGS__)
#define ZR_LOG_DEBUG(logger, ...) ZR_LOG_EVENT(logger, ::NZR::NLogging::ELogLevel::Debug, __VA_ARGS__)
#define ZR_LOG_INFO(logger, ...) ZR_LOG_EVENT(logger, ::NZR::NLogging::ELogLevel::Info, __VA_ARGS__)
#define ZR_LOG_WARNING(logger, ...) ZR_LOG_EVENT(logger, ::NZR::NLogging::ELogLevel::Warning, __VA_ARGS__)
#define ZR_LOG_ERROR(logger, ...) ZR_LOG_EVENT(logger, ::NZR::NLogging::ELogLevel::Error, __VA_ARGS__)
#define ZR_LOG_ALERT(logger, ...) ZR_LOG_EVENT(logger, ::NZR::NLogging::ELogLevel::Alert, __VA_ARGS__)

// Never returns: the manager ends the process, or, when the event was rejected or
// suppressed, the framework's abort does.
#define ZR_LOG_FATAL(logger, ...) \
    do { \
        ZR_LOG_EVENT(logger, ::NZR::NLogging::ELogLevel::Fatal, __VA_ARGS__); \
        ZR_ABORT(); \
    } while (false)
