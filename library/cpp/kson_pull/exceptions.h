#pragma once

// Errors of the standalone KSON library. TBadInput comes from the lexer and the
// reader, TBadOutput from the writers; both read "Invalid KSON", the position
// when one is known (" at offset N", "line N", "column N"), ": " and the message.
// They derive from std::exception, not from kexception.

#include <util/generic/maybe.h>
#include <util/generic/string.h>

#include <cstdint>
#include <exception>

namespace NKsonPull {

// Where in a stream a failure happened; the reader and writers fill only the offset.
struct TPositionInfo
{
    TMaybe<uint64_t> Offset;
    TMaybe<uint64_t> Line;
    TMaybe<uint64_t> Column;

    TPositionInfo() = default;
    TPositionInfo(TMaybe<uint64_t> offset, TMaybe<uint64_t> line = {}, TMaybe<uint64_t> column = {}) noexcept
        : Offset(offset)
        , Line(line)
        , Column(column)
    {
    }
};

namespace NException {

class TBadStream : public std::exception
{
public:
    TBadStream(TString message, const TPositionInfo& position);

    // Rebuilt at each call; valid until the next call or the exception's end.
    const char* what() const noexcept override;

    const TString& Message() const noexcept
    {
        return Message_;
    }

    const TPositionInfo& Position() const noexcept
    {
        return Position_;
    }

private:
    TString Message_;
    TPositionInfo Position_;
    mutable TString FormattedMessage_;
};

class TBadInput : public TBadStream
{
    using TBadStream::TBadStream;
};

class TBadOutput : public TBadStream
{
    using TBadStream::TBadStream;
};

} // namespace NException
} // namespace NKsonPull
