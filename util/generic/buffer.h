#pragma once

// TBuffer: a growable byte buffer that owns its memory. Capacity grows to powers of two
// so that appending is amortised constant time; Clear() keeps the capacity.
// Out of memory throws std::bad_alloc and leaves the buffer as it was.
// Invariant: Size() <= Capacity(). No locking: one thread at a time.

#include <util/generic/strbuf.h>

#include <cstddef>

class TBuffer
{
public:
    using TIterator = char*;
    using TConstIterator = const char*;

    // Empty, then Reserve(len).
    explicit TBuffer(size_t len = 0);
    // Empty, then Append(data, len).
    TBuffer(const char* data, size_t len);

    TBuffer(const TBuffer& b);
    TBuffer(TBuffer&& b) noexcept;
    TBuffer& operator=(const TBuffer& b);
    TBuffer& operator=(TBuffer&& b) noexcept;
    ~TBuffer();

    void Swap(TBuffer& b) noexcept;

    char* Data() noexcept
    {
        return Data_;
    }

    const char* Data() const noexcept
    {
        return Data_;
    }

    char* Begin() noexcept
    {
        return Data_;
    }

    const char* Begin() const noexcept
    {
        return Data_;
    }

    char* End() noexcept
    {
        return Data_ + Pos_;
    }

    const char* End() const noexcept
    {
        return Data_ + Pos_;
    }

    char* Pos() noexcept
    {
        return End();
    }

    size_t Size() const noexcept
    {
        return Pos_;
    }

    size_t size() const noexcept
    {
        return Pos_;
    }

    size_t Capacity() const noexcept
    {
        return Len_;
    }

    // Capacity() - Size().
    size_t Avail() const noexcept
    {
        return Len_ - Pos_;
    }

    bool Empty() const noexcept
    {
        return !Size();
    }

    bool empty() const noexcept
    {
        return Empty();
    }

    char* begin() noexcept
    {
        return Begin();
    }

    const char* begin() const noexcept
    {
        return Begin();
    }

    char* end() noexcept
    {
        return End();
    }

    const char* end() const noexcept
    {
        return End();
    }

    char* data() noexcept
    {
        return Data_;
    }

    const char* data() const noexcept
    {
        return Data_;
    }

    // Grows the capacity to at least len (a power of two where it fits).
    void Reserve(size_t len)
    {
        if (Len_ < len) {
            DoReserve(len);
        }
    }

    void Append(const char* data, size_t len);
    void Append(char c);

    void Append(const char* b, const char* e)
    {
        Append(b, static_cast<size_t>(e - b));
    }

    // Reserve(len), then sets the size; new bytes are left as they were.
    void Resize(size_t len)
    {
        Reserve(len);
        Pos_ = len;
    }

    void Advance(size_t len)
    {
        Resize(Pos_ + len);
    }

    void Assign(const char* data, size_t len)
    {
        Clear();
        Append(data, len);
    }

    // Size 0; the capacity stays.
    void Clear() noexcept
    {
        Pos_ = 0;
    }

    // Removes count bytes at pos.
    void Chop(size_t pos, size_t count);

    void ChopHead(size_t count)
    {
        Chop(0U, count);
    }

    // Frees the memory.
    void Reset() noexcept;

    explicit operator TStringBuf() const noexcept
    {
        return TStringBuf(Data_, Pos_);
    }

    friend bool operator==(const TBuffer& a, const TBuffer& b) noexcept;

private:
    void DoReserve(size_t len);
    void Realloc(size_t len);

    char* Data_;
    size_t Len_;
    size_t Pos_;
};
