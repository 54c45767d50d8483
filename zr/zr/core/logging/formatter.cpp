/*
 * Renders log events to a stream, either as one TAB-separated line or as one JSON or KSON map, and
 * builds the events that a log file reports about itself. The plain formatter assembles its line
 * in a fixed buffer and passes it on in a single write, while the structured one streams a map
 * through a consumer and counts the bytes on the way. The start and skipped-records events are
 * ordinary events sent through the same WriteFormatted, so they follow the layout of all other
 * records. Both formatters take an event's time from one per-thread conversion.
 */
#include "formatter.h"
#include "private.h"

#include <zr/zr/build/build.h>
#include <zr/zr/core/ktree/fluent.h>
#include <zr/zr/core/json/json_writer.h>
#include <zr/zr/core/ktree/node_serialize.h>

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/string/format.h>

#include <util/stream/counting.h>

#include <cstdlib>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

// The category of the formatters' own events. Only its name is read, so the formatters
// need not ask the log manager for it (they run while the manager is being built).
const TLoggingCategory* GetSystemEventCategory()
{
    // The object is never deleted, so events that point to it stay valid even while static objects
    // are being destroyed at exit. Initialization of a local static is thread-safe, so the first
    // events may come from several threads.
    static const TLoggingCategory* category = [] {
        auto* result = new TLoggingCategory();
        result->Name = TString(SystemLoggingCategoryName);
        return result;
    }();
    return category;
}

// The wall-clock time of an event. The conversion follows the clock's recalibration, so
// two conversions of one instant may differ by some microseconds; every writer of an
// event formats it on the same thread, one after the other, and they all get the same
// time from the last conversion.
TInstant GetEventTime(TCpuInstant instant)
{
    // Only the latest instant is kept. If three writers format one event in turn, the first
    // converts it and the other two reuse LastTime; the next event replaces it.
    thread_local TCpuInstant LastInstant = 0;
    thread_local TInstant LastTime;
    // Zero is also the initial value of LastInstant, so without the second condition an event with
    // instant 0 could get the empty LastTime of a new thread.
    if (instant != LastInstant || instant == 0) {
        LastTime = CpuInstantToInstant(instant);
        LastInstant = instant;
    }
    return LastTime;
}

// Thread, fiber, trace and source are left unset, so these fields come out empty. The event takes
// over the string, so the caller has nothing to keep alive.
TLogEvent MakeSystemEvent(TString message)
{
    TLogEvent event;
    event.Instant = GetCpuInstant();
    event.Category = GetSystemEventCategory();
    event.Level = ELogLevel::Info;
    event.Message = TSharedRef::FromString(std::move(message));
    return event;
}

// `payload` has to be a map fragment, because the structured formatter splices it into a map of
// its own. Message stays empty, since that formatter does not read it.
TLogEvent MakeSystemStructuredEvent(NKson::TKsonString payload)
{
    TLogEvent event;
    event.Instant = GetCpuInstant();
    event.Category = GetSystemEventCategory();
    event.Level = ELogLevel::Info;
    event.Family = ELogFamily::Structured;
    event.StructuredMessage = std::move(payload);
    return event;
}

} // namespace

TLogEvent GetStartLogEvent()
{
    return MakeSystemEvent(Format(
        "Logging started (Version: %v, BuildHost: %v, BuildTime: %v)",
        GetVersion(),
        GetBuildHost(),
        GetBuildTime()));
}

TLogEvent GetSkippedLogEvent(int64_t count, TStringBuf skippedBy)
{
    return MakeSystemEvent(Format("Skipped log records in last second (Count: %v, SkippedBy: %v)", count, skippedBy));
}

// The values are separate items here, not one sentence, so that a reader can select by version or
// build host without parsing text.
TLogEvent GetStartLogStructuredEvent()
{
    return MakeSystemStructuredEvent(NKTree::BuildKsonStringFluently<NKson::EKsonType::MapFragment>()
                                         .Item("message")
                                         .Value("Logging started")
                                         .Item("version")
                                         .Value(GetVersion())
                                         .Item("build_host")
                                         .Value(GetBuildHost())
                                         .Item("build_time")
                                         .Value(GetBuildTime())
                                         .Finish());
}

TLogEvent GetSkippedLogStructuredEvent(int64_t count, TStringBuf skippedBy)
{
    return MakeSystemStructuredEvent(NKTree::BuildKsonStringFluently<NKson::EKsonType::MapFragment>()
                                         .Item("message")
                                         .Value("Events skipped")
                                         .Item("skipped_by")
                                         .Value(skippedBy)
                                         .Item("events_skipped")
                                         .Value(count)
                                         .Finish());
}

////////////////////////////////////////////////////////////////////////////////

TPlainTextLogFormatter::TPlainTextLogFormatter(bool enableSystemMessages, bool enableSourceLocation)
    : Buffer_(new char[BufferSize])
    , Line_(Buffer_.get(), static_cast<int>(BufferSize - 1))
    , EnableSystemMessages_(enableSystemMessages)
    , EnableSourceLocation_(enableSourceLocation)
{ }

// Fields are appended to Line_ in column order, the line feed is added behind it, and the whole
// goes out in one write. Line_ is limited to BufferSize - 1 = 65,535 bytes, so with its line feed
// a record takes at most 65,536.
int64_t TPlainTextLogFormatter::WriteFormatted(IOutputStream* stream, const TLogEvent& event) const
{
    if (!stream) {
        return 0;
    }

    // The buffer is shared by all calls; without the reset each line would begin with the one
    // before it.
    Line_.Reset();

    CachingDateFormatter_.Format(&Line_, GetEventTime(event.Instant), /*printMicroseconds*/ true);

    Line_.AppendChar('\t');
    FormatLevel(&Line_, event.Level);

    // The TABs are written whether or not a value follows, so a missing category or thread leaves
    // an empty column and the later columns keep their places.
    Line_.AppendChar('\t');
    if (event.Category) {
        FormatEscaped(&Line_, event.Category->Name);
    }

    Line_.AppendChar('\t');
    FormatMessage(&Line_, event.Message.ToStringBuf());

    Line_.AppendChar('\t');
    // A thread name wins over the id, which is used only when there is no name and is written in
    // hexadecimal: 0xabc appears as "abc".
    if (event.ThreadName.Length > 0) {
        FormatEscaped(&Line_, event.ThreadName.ToStringBuf());
    } else if (event.ThreadId != 0) {
        Line_.AppendNumber(event.ThreadId, 16);
    }

    Line_.AppendChar('\t');
    if (event.FiberId != 0) {
        Line_.AppendNumber(event.FiberId, 16);
    }

    Line_.AppendChar('\t');
    if (!event.TraceId.IsEmpty()) {
        Line_.AppendGuid(event.TraceId);
    }

    if (EnableSourceLocation_) {
        Line_.AppendChar('\t');
        if (!event.SourceFile.empty()) {
            // RNextTok shortens the view it is called on, so it works on a copy and the const
            // event stays as it was. It yields what follows the last slash: "dir/sub/writer.cpp"
            // gives "writer.cpp", and a path without a slash is taken whole.
            auto path = event.SourceFile;
            FormatEscaped(&Line_, path.RNextTok('/'));
            Line_.AppendChar(':');
            // The sign is written separately because AppendNumber is given an unsigned value.
            // Widening to 64 bits before taking the absolute value matters for the smallest 32-bit
            // number, whose positive counterpart does not fit in 32 bits.
            if (event.SourceLine < 0) {
                Line_.AppendChar('-');
            }
            Line_.AppendNumber(static_cast<uint64_t>(std::abs(static_cast<int64_t>(event.SourceLine))));
        }
    }

    // The byte kept free at the end of the buffer: every line ends with its LF.
    auto length = Line_.GetBytesWritten();
    // `length` is at most 65,535, the index of the buffer's last byte, so this store stays inside
    // the buffer even for a full line.
    Buffer_[length] = '\n';
    ++length;

    stream->Write(Buffer_.get(), static_cast<size_t>(length));
    return length;
}

// This does not depend on EnableSystemMessages_: a formatter that writes no start event still
// keeps the runs apart.
void TPlainTextLogFormatter::WriteLogReopenSeparator(IOutputStream* stream) const
{
    if (!stream) {
        return;
    }
    stream->Write('\n');
    stream->Flush();
}

// The event is built only when it will be written, so its instant is the moment of the call.
void TPlainTextLogFormatter::WriteLogStartEvent(IOutputStream* stream) const
{
    if (EnableSystemMessages_) {
        WriteFormatted(stream, GetStartLogEvent());
    }
}

void TPlainTextLogFormatter::WriteLogSkippedEvent(IOutputStream* stream, int64_t count, TStringBuf skippedBy) const
{
    if (EnableSystemMessages_) {
        WriteFormatted(stream, GetSkippedLogEvent(count, skippedBy));
    }
}

////////////////////////////////////////////////////////////////////////////////

TStructuredLogFormatter::TStructuredLogFormatter(
    ELogFormat format,
    THashMap<TString, NKTree::INodePtr> commonFields,
    bool enableSystemMessages,
    NJson::TJsonFormatConfigPtr jsonFormat)
    : Format_(format)
    , CommonFields_(std::move(commonFields))
    , EnableSystemMessages_(enableSystemMessages)
    , JsonFormat_(format == ELogFormat::Json && !jsonFormat ? New<NJson::TJsonFormatConfig>() : std::move(jsonFormat))
{
    // CreateConsumer treats whatever is not Json as KSON, so any other format has to be stopped
    // here or it would silently produce KSON records.
    ZR_VERIFY(Format_ == ELogFormat::Json || Format_ == ELogFormat::Kson);
}

// A new consumer serves each event, since every record is a complete value of its own. JsonFormat_
// cannot be null in the Json case, because the constructor replaces a missing configuration with
// the defaults.
std::unique_ptr<NKson::IFlushableKsonConsumer> TStructuredLogFormatter::CreateConsumer(IOutputStream* stream) const
{
    if (Format_ == ELogFormat::Json) {
        return NJson::CreateJsonConsumer(stream, NKson::EKsonType::Node, JsonFormat_);
    }
    return std::make_unique<NKson::TKsonWriter>(
        stream,
        NKson::EKsonFormat::Text,
        NKson::EKsonType::Node,
        /*enableRaw*/ false,
        /*indent*/ 4);
}

int64_t TStructuredLogFormatter::WriteFormatted(IOutputStream* stream, const TLogEvent& event) const
{
    if (!stream) {
        return 0;
    }

    // The consumer writes through this counter, and so do the terminators below, so the returned
    // size covers the whole record and not just the map.
    TCountingOutput output(stream);
    auto consumer = CreateConsumer(&output);

    // The date with milliseconds takes 10 + 1 + 8 + 4 = 23 characters, well within the 64 bytes.
    TRawFormatter<64> dateTime;
    CachingDateFormatter_.Format(&dateTime, GetEventTime(event.Instant), /*printMicroseconds*/ false);

    // The order of the calls is the order of the keys in the record. The common fields come from a
    // hash map, so their order among themselves is not fixed. A payload that is not a map fragment
    // would break the map at Items.
    NKTree::BuildKsonFluently(consumer.get())
        .BeginMap()
        .DoFor(CommonFields_, [](auto fluent, const auto& pair) {
            fluent.Item(pair.first).Value(pair.second);
        })
        .Items(event.StructuredMessage)
        .Item("instant")
        .Value(dateTime.GetBuffer())
        .Item("level")
        .Value(FormatEnum(event.Level))
        .Item("category")
        .Value(event.Category ? TStringBuf(event.Category->Name) : TStringBuf())
        .EndMap();
    // The consumer may still hold part of the record; the terminators go straight to `output` and
    // would land ahead of that part if this flush came later.
    consumer->Flush();

    // A KSON record therefore ends with "};" and a line feed, a JSON record with "}" and a line
    // feed.
    if (Format_ == ELogFormat::Kson) {
        output.Write(';');
    }
    output.Write('\n');
    return static_cast<int64_t>(output.Counter());
}

// A blank line would be a line without a record, which a reader that parses the log line by line
// would have to skip.
void TStructuredLogFormatter::WriteLogReopenSeparator(IOutputStream* /*stream*/) const
{ }

// Going through WriteFormatted gives the start record the common fields and the fixed keys as
// well.
void TStructuredLogFormatter::WriteLogStartEvent(IOutputStream* stream) const
{
    if (EnableSystemMessages_) {
        WriteFormatted(stream, GetStartLogStructuredEvent());
    }
}

void TStructuredLogFormatter::WriteLogSkippedEvent(IOutputStream* stream, int64_t count, TStringBuf skippedBy) const
{
    if (EnableSystemMessages_) {
        WriteFormatted(stream, GetSkippedLogStructuredEvent(count, skippedBy));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
