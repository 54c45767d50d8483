#pragma once

// Fixed-buffer text formatting for fatal-failure paths: TBaseFormatter writes into a
// byte range it does not own, TRawFormatter<N> into its own N-byte buffer. Nothing
// allocates and nothing fails: bytes that do not fit are dropped. No zero terminator is
// written. Usable inside signal handlers; one object belongs to one thread.

#include <library/cpp/zr/misc/guid.h>

#include <util/generic/strbuf.h>

#include <cstdint>

namespace NZR {

class TBaseFormatter
{
public:
    TBaseFormatter(char* buffer, int length) noexcept
        : Begin_(buffer)
        , Cursor_(buffer)
        , End_(buffer + length)
    {
    }

    TBaseFormatter(const TBaseFormatter&) = delete;
    TBaseFormatter& operator=(const TBaseFormatter&) = delete;

    void AppendString(TStringBuf string) noexcept;
    void AppendString(const char* string) noexcept;

    void AppendChar(char ch) noexcept
    {
        if (Cursor_ < End_) {
            *Cursor_++ = ch;
        }
    }

    // The number in `radix` (digits 0-9, then a-z), right-aligned with spaces in `width`
    // characters; a width never cuts digits.
    void AppendNumber(uint64_t number, int radix = 10, int width = 0) noexcept;

    // "0x" and the number in lower-case hexadecimal, right-aligned in `width` characters.
    void AppendNumberAsHexWithPadding(uint64_t number, int width) noexcept;

    void AppendGuid(TGuid guid) noexcept;

    void Reset() noexcept
    {
        Cursor_ = Begin_;
    }

    char* GetData() const noexcept
    {
        return Begin_;
    }

    TStringBuf GetBuffer() const noexcept
    {
        return TStringBuf(Begin_, Cursor_);
    }

    int GetBytesWritten() const noexcept
    {
        return static_cast<int>(Cursor_ - Begin_);
    }

    char* GetCursor() const noexcept
    {
        return Cursor_;
    }

    int GetBytesRemaining() const noexcept
    {
        return static_cast<int>(End_ - Cursor_);
    }

    // Moves the cursor forward, stopping at the end.
    void Advance(int count) noexcept
    {
        if (count > GetBytesRemaining()) {
            count = GetBytesRemaining();
        }
        Cursor_ += count;
    }

private:
    char* const Begin_;
    char* Cursor_;
    char* const End_;
};

template <int N>
class TRawFormatter
    : public TBaseFormatter
{
public:
    TRawFormatter() noexcept
        : TBaseFormatter(Buffer_, N)
    {
    }

private:
    char Buffer_[N];
};

} // namespace NZR
