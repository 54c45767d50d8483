#pragma once

// IInputStream: the core library's byte source.
//
// Implementations override the protected Do* hooks; callers use the public
// non-virtual operations. The end of input is a count of 0, never an exception;
// a short count is not an error and does not mean the end. Failures are exceptions.
// A stream object is used by one thread at a time.

#include <util/generic/fwd.h>
#include <util/generic/string.h>

#include <cstddef>
#include <cstdint>

class IOutputStream;

class IInputStream
{
public:
    IInputStream() noexcept = default;
    virtual ~IInputStream();

    IInputStream(IInputStream&&) noexcept = default;
    IInputStream& operator=(IInputStream&&) noexcept = default;
    IInputStream(const IInputStream&) = delete;
    IInputStream& operator=(const IInputStream&) = delete;

    // At most len bytes; 0 at the end. Calls nothing for len == 0.
    size_t Read(void* buf, size_t len)
    {
        if (len == 0) {
            return 0;
        }
        return DoRead(buf, len);
    }

    // Reads until len bytes are in or the stream ends; returns the bytes stored.
    size_t Load(void* buf, size_t len);

    // Load, and throws kexception when fewer than len bytes came.
    void LoadOrFail(void* buf, size_t len);

    // Skips at most len bytes; returns how many were skipped.
    size_t Skip(size_t len)
    {
        return DoSkip(len);
    }

    // Reads up to and including ch (the delimiter is not stored in st); returns the bytes
    // consumed, the delimiter included. At the end returns 0 and leaves st unchanged.
    size_t ReadTo(TString& st, char ch)
    {
        return DoReadTo(st, ch);
    }

    // Copies everything left to out; returns the byte count.
    uint64_t ReadAll(IOutputStream& out)
    {
        return DoReadAll(out);
    }


protected:
    virtual size_t DoRead(void* buf, size_t len) = 0;
    virtual size_t DoSkip(size_t len);
    virtual size_t DoReadTo(TString& st, char ch);
    virtual uint64_t DoReadAll(IOutputStream& out);
};
