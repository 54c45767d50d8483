#pragma once

// Streams over a caller's memory block: TMemoryInput reads it (zero-copy, with Undo),
// TMemoryOutput fills it and throws "memory output stream exhausted" when a write does
// not fit (writing nothing of it). The block must outlive the stream. One thread at a time.

#include <util/generic/strbuf.h>
#include <util/stream/zerocopy.h>
#include <util/stream/zerocopy_output.h>

#include <cstddef>

class TMemoryInput : public IZeroCopyInputFastReadTo
{
public:
    TMemoryInput() noexcept;
    TMemoryInput(const void* buf, size_t len) noexcept;
    explicit TMemoryInput(TStringBuf s) noexcept;
    ~TMemoryInput() override;

    TMemoryInput(const TMemoryInput& other) noexcept
        : IZeroCopyInputFastReadTo()
        , Buf_(other.Buf_)
        , Len_(other.Len_)
    {
    }

    TMemoryInput& operator=(const TMemoryInput& other) noexcept
    {
        if (this != &other) {
            Buf_ = other.Buf_;
            Len_ = other.Len_;
        }
        return *this;
    }

    TMemoryInput(TMemoryInput&&) noexcept = default;
    TMemoryInput& operator=(TMemoryInput&&) noexcept = default;

    // Re-targets the stream.
    void Reset(const void* buf, size_t len) noexcept
    {
        Buf_ = static_cast<const char*>(buf);
        Len_ = len;
    }

    // Bytes left.
    size_t Avail() const noexcept
    {
        return Len_;
    }

    bool Exhausted() const noexcept
    {
        return !Avail();
    }

    // The next unread byte.
    const char* Buf() const noexcept
    {
        return Buf_;
    }

private:
    size_t DoNext(const void** ptr, size_t len) override;
    void DoUndo(size_t len) override;

    const char* Buf_;
    size_t Len_;
};

class TMemoryOutput : public IZeroCopyOutput
{
public:
    TMemoryOutput() noexcept
        : Buf_(nullptr)
        , End_(nullptr)
    {
    }

    TMemoryOutput(void* buf, size_t len) noexcept
        : Buf_(static_cast<char*>(buf))
        , End_(Buf_ + len)
    {
    }

    ~TMemoryOutput() override;

    TMemoryOutput(TMemoryOutput&&) noexcept = default;
    TMemoryOutput& operator=(TMemoryOutput&&) noexcept = default;

    void Reset(void* buf, size_t len) noexcept
    {
        Buf_ = static_cast<char*>(buf);
        End_ = Buf_ + len;
    }

    // Free bytes left.
    size_t Avail() const noexcept
    {
        return End_ - Buf_;
    }

    bool Exhausted() const noexcept
    {
        return !Avail();
    }

    // The next free byte.
    char* Buf() const noexcept
    {
        return Buf_;
    }

private:
    size_t DoNext(void** ptr) override;
    void DoUndo(size_t len) override;
    void DoWrite(const void* buf, size_t len) override;
    void DoWriteC(char c) override;

    char* Buf_;
    char* End_;
};
