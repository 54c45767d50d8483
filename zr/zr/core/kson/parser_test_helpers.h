#pragma once

// Helpers of the push parser tests: parse a text into an event log and take apart the
// error of a failed parse.

#include "kson_event_log.h"
#include "parser.h"
#include "token.h"

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/ktree/attributes.h>

#include <cmath>
#include <optional>

namespace NZR::NKson::NTesting {

////////////////////////////////////////////////////////////////////////////////

struct TParseOutcome
{
    TString Events;
    std::optional<TError> Error;

    //! The message of the failure inside "Error occurred while parsing KSON".
    TString InnerMessage() const
    {
        if (!Error) {
            return "<no error>";
        }
        if (Error->InnerErrors().empty()) {
            return "<no inner error>: " + Error->GetMessage();
        }
        return Error->InnerErrors()[0].GetMessage();
    }
};

//! The text of an attribute (its KSON value parsed back), or "<none>".
inline TString GetAttributeText(const TError& error, TStringBuf key)
{
    auto kson = error.Attributes().FindKson(key);
    if (!kson) {
        return "<none>";
    }
    TKsonEventLog log;
    ParseKsonStringBuffer(kson.AsStringBuf(), EKsonType::Node, &log);
    return TString(TStringBuf(log.GetLog()).Skip(2));
}

inline TParseOutcome ParseToLog(TStringBuf text, EKsonType type = EKsonType::Node, TKsonParserConfig config = {})
{
    TKsonEventLog log;
    TParseOutcome outcome;
    try {
        ParseKsonStringBuffer(text, type, &log, config);
    } catch (const TErrorException& ex) {
        outcome.Error = ex.Error();
    }
    outcome.Events = log.GetLog();
    return outcome;
}

//! Feeds the text to the incremental parser in blocks of #blockSize bytes and then
//! calls Finish; with #blockSize 0 the whole text is one last block.
inline TParseOutcome ParseIncrementallyToLog(
    TStringBuf text,
    size_t blockSize,
    EKsonType type = EKsonType::Node,
    TKsonParserConfig config = {})
{
    TKsonEventLog log;
    TParseOutcome outcome;
    try {
        TKsonParser parser(&log, type, config);
        if (blockSize == 0) {
            parser.Read(text.data(), text.data() + text.size(), /*finish*/ true);
        } else {
            for (size_t offset = 0; offset < text.size(); offset += blockSize) {
                auto block = text.SubStr(offset, blockSize);
                parser.Read(block.data(), block.data() + block.size());
            }
            parser.Finish();
        }
    } catch (const TErrorException& ex) {
        outcome.Error = ex.Error();
    }
    outcome.Events = log.GetLog();
    return outcome;
}

//! A token as "<kind>:<text>"; strings and doubles as the event log writes them.
inline TString DescribeToken(const TToken& token)
{
    switch (token.GetType()) {
        case ETokenType::String:
            return "S:" + TString(token.GetStringValue());
        case ETokenType::Double:
            if (std::isnan(token.GetDoubleValue())) {
                return "D:nan";
            }
            return "D:" + ToString(token);
        default:
            return Format("%v:%v", token.GetType(), token);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NTesting
