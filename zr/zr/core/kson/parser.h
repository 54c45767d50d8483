#pragma once

// The entry points of the KSON push parser: ParseKsonStringBuffer parses a buffer that
// holds the whole input; TKsonParser is fed block by block and keeps its state between
// blocks. Both send the events of the document to an IKsonConsumer while they read and
// throw TErrorException on any failure. A TKsonParser is used by one thread at a time;
// ParseKsonStringBuffer keeps no state.

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>

#include <util/generic/strbuf.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

struct TKsonParserConfig
{
    //! Count lines and columns; errors then carry "line" and "column" besides "offset".
    bool TrackLinePositions = false;
    //! Bound of the bytes gathered for one token; 0 means no bound.
    int64_t MemoryLimit = std::numeric_limits<int64_t>::max();
    //! Keep up to 64 bytes of the input around the current item for error messages.
    bool KeepErrorContext = true;
    //! The deepest nesting of nodes accepted (brought down to the parser's own bound).
    int32_t MaxNestingLevel = 256;
};

////////////////////////////////////////////////////////////////////////////////

void ParseKsonStringBuffer(
    TStringBuf buffer,
    EKsonType type,
    IKsonConsumer* consumer,
    TKsonParserConfig config = {});

////////////////////////////////////////////////////////////////////////////////

//! The incremental parser: Read hands over the next block of the input (read in place
//! while the call runs), Finish ends the input.
class TKsonParser
{
public:
    TKsonParser(IKsonConsumer* consumer, EKsonType type = EKsonType::Node, TKsonParserConfig config = {});
    ~TKsonParser();

    TKsonParser(const TKsonParser&) = delete;
    TKsonParser& operator=(const TKsonParser&) = delete;

    void Read(const char* begin, const char* end, bool finish = false);
    void Read(TStringBuf data, bool finish = false);
    void Finish();

    //! The next unread byte of the block being read; null before the first block and
    //! once the parse has ended.
    const char* GetCurrentPositionInBlock() const;

    class TImpl;

private:
    std::unique_ptr<TImpl> Impl_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
