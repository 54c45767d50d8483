#pragma once

// Log formatters: what a writer turns each event into. TPlainTextLogFormatter writes one
// line per event, TAB-separated:
//
//   2026-12-15 16:22:01,123456 <TAB> I <TAB> Category <TAB> message <TAB> thread
//       <TAB> fiber <TAB> trace id [<TAB> file:line] LF
//
// (6 TABs, 7 with the source position; absent values leave their field empty). Every
// text field is escaped (TAB as "\t", LF as "\n", other bytes outside 0x20-0x7E as
// "\xhh"), a line never exceeds 65,536 bytes and always ends with its LF; a message too
// long for the line ends with "...<message truncated>". A formatter also writes the two
// system events of its writer (the start event when a log file is opened, the skipped-
// records event of the rate limits) when its system messages are enabled, and the
// separator written when an existing log is reopened.
//
// A formatter belongs to its writer and is used by one thread at a time: its operations
// are const to callers but reuse the formatter's line buffer and date cache.

#include "config.h"
#include "pattern.h"

#include <zr/zr/core/json/config.h>
#include <zr/zr/core/kson/writer.h>

#include <zr/zr/core/ktree/node.h>
#include <library/cpp/zr/misc/raw_formatter.h>

#include <library/cpp/zr/logging/logger.h>

#include <util/generic/hash.h>
#include <util/stream/output.h>

#include <cstdint>
#include <memory>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

struct ILogFormatter
{
    virtual ~ILogFormatter() = default;

    // The event's whole record; the number of bytes written (0 for a null stream).
    virtual int64_t WriteFormatted(IOutputStream* stream, const TLogEvent& event) const = 0;
    // What separates an earlier run's records from the ones that follow on reopening.
    virtual void WriteLogReopenSeparator(IOutputStream* stream) const = 0;
    // The start event, when system messages are enabled.
    virtual void WriteLogStartEvent(IOutputStream* stream) const = 0;
    // The skipped-records event for `count` events that the limit `skippedBy` (a writer
    // or a category name) dropped, when system messages are enabled.
    virtual void WriteLogSkippedEvent(IOutputStream* stream, int64_t count, TStringBuf skippedBy) const = 0;
};

////////////////////////////////////////////////////////////////////////////////

class TPlainTextLogFormatter
    : public ILogFormatter
{
public:
    static constexpr size_t BufferSize = 64 * 1024;

    explicit TPlainTextLogFormatter(bool enableSystemMessages = true, bool enableSourceLocation = false);

    int64_t WriteFormatted(IOutputStream* stream, const TLogEvent& event) const override;
    // One LF, then the stream is flushed.
    void WriteLogReopenSeparator(IOutputStream* stream) const override;
    void WriteLogStartEvent(IOutputStream* stream) const override;
    void WriteLogSkippedEvent(IOutputStream* stream, int64_t count, TStringBuf skippedBy) const override;

private:
    // The line; its last byte is kept for the LF.
    const std::unique_ptr<char[]> Buffer_;
    mutable TBaseFormatter Line_;
    mutable TCachingDateFormatter CachingDateFormatter_;
    const bool EnableSystemMessages_;
    const bool EnableSourceLocation_;
};

////////////////////////////////////////////////////////////////////////////////

// The structured form: one map per event, written as JSON (through the JSON writer, with
// the writer's "json_format" or the defaults) or as text KSON followed by ";", then a LF.
// The map holds the writer's common fields, the event's structured payload (a map
// fragment, replayed as it is), then "instant" (local time with milliseconds), "level"
// (in lower case) and "category". Keys are not deduplicated. The reopen separator is
// empty. Only events that carry a map-fragment payload may be given to it.
class TStructuredLogFormatter
    : public ILogFormatter
{
public:
    // `format` is Json or Kson.
    TStructuredLogFormatter(
        ELogFormat format,
        THashMap<TString, NKTree::INodePtr> commonFields,
        bool enableSystemMessages = true,
        NJson::TJsonFormatConfigPtr jsonFormat = nullptr);

    int64_t WriteFormatted(IOutputStream* stream, const TLogEvent& event) const override;
    void WriteLogReopenSeparator(IOutputStream* stream) const override;
    void WriteLogStartEvent(IOutputStream* stream) const override;
    void WriteLogSkippedEvent(IOutputStream* stream, int64_t count, TStringBuf skippedBy) const override;

private:
    const ELogFormat Format_;
    mutable TCachingDateFormatter CachingDateFormatter_;
    const THashMap<TString, NKTree::INodePtr> CommonFields_;
    const bool EnableSystemMessages_;
    const NJson::TJsonFormatConfigPtr JsonFormat_;

    std::unique_ptr<NKson::IFlushableKsonConsumer> CreateConsumer(IOutputStream* stream) const;
};

////////////////////////////////////////////////////////////////////////////////

// The system events as plain-text events (level Info, category "Logging", the current
// instant); the message stays valid as long as the event.
TLogEvent GetStartLogEvent();
TLogEvent GetSkippedLogEvent(int64_t count, TStringBuf skippedBy);
// The same as structured events: their payload holds "message" and the values.
TLogEvent GetStartLogStructuredEvent();
TLogEvent GetSkippedLogStructuredEvent(int64_t count, TStringBuf skippedBy);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
