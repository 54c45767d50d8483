#pragma once

// TTempBuf: scratch space for short-lived work (exception messages, formatting, stream
// copies). Requests up to 65,536 bytes get a 64 KiB buffer from the calling thread's
// pool (reused without allocation in the steady state); larger requests get a buffer of
// exactly their size. Copies of a handle share the buffer and its fill position.
//
// Not thread-safe: a buffer and its copies are used by one thread at a time. A pooled
// buffer released on another thread is freed instead of joining a foreign pool.

#include <cstddef>

class TTempBuf
{
public:
    class TImpl;

    // A pooled 64 KiB buffer.
    TTempBuf();
    // Up to 65,536: a pooled 64 KiB buffer (Size() is 65,536); above: exactly len bytes.
    explicit TTempBuf(size_t len);

    TTempBuf(const TTempBuf& b) noexcept;
    TTempBuf(TTempBuf&& b) noexcept;
    ~TTempBuf();

    TTempBuf& operator=(const TTempBuf& b) noexcept;
    TTempBuf& operator=(TTempBuf&& b) noexcept;

    char* Data() noexcept;
    const char* Data() const noexcept;

    // Data() + Filled().
    char* Current() noexcept;
    const char* Current() const noexcept;

    size_t Size() const noexcept;
    size_t Filled() const noexcept;
    // Size() - Filled().
    size_t Left() const noexcept;

    // Sets the fill position to 0.
    void Reset() noexcept;
    // Sets the fill position; off <= Size() is asserted.
    void SetPos(size_t off);

    // Returns Current() as it was and advances the fill by off (off <= Left() is asserted).
    char* Proceed(size_t off);

    // Copies len bytes at Current() and advances; throws kexception
    // "temp buf exhausted(<left>, <len>)" without copying when they do not fit.
    void Append(const void* data, size_t len);

    void Swap(TTempBuf& b) noexcept;

    bool IsNull() const noexcept
    {
        return Impl_ == nullptr;
    }

private:
    explicit TTempBuf(TImpl* impl) noexcept;

    TImpl* Impl_;
};
