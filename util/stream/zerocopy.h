#pragma once

// Zero-copy input: the stream lends chunks of its own storage (Next) instead of
// copying; IZeroCopyInputFastReadTo can also take back the unread end of the last
// chunk (Undo), which gives a fast ReadTo. Lent bytes stay valid until the next
// operation on the stream. One thread at a time.

#include <util/stream/input.h>
#include <util/system/kassert.h>

#include <cstddef>
#include <limits>

class IZeroCopyInput : public IInputStream
{
public:
    IZeroCopyInput() noexcept = default;
    ~IZeroCopyInput() override;

    IZeroCopyInput(IZeroCopyInput&&) noexcept = default;
    IZeroCopyInput& operator=(IZeroCopyInput&&) noexcept = default;

    // Lends at most len bytes: stores their address in *ptr and returns the count (0 at the end).
    template <class T>
    size_t Next(T** ptr, size_t len)
    {
        K_ASSERT(ptr);
        return DoNext((const void**)ptr, len);
    }

    template <class T>
    size_t Next(T** ptr)
    {
        return Next(ptr, std::numeric_limits<size_t>::max());
    }

protected:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;
    uint64_t DoReadAll(IOutputStream& out) override;
    virtual size_t DoNext(const void** ptr, size_t len) = 0;
};

class IZeroCopyInputFastReadTo : public IZeroCopyInput
{
public:
    IZeroCopyInputFastReadTo() noexcept = default;
    ~IZeroCopyInputFastReadTo() override;

    IZeroCopyInputFastReadTo(IZeroCopyInputFastReadTo&&) noexcept = default;
    IZeroCopyInputFastReadTo& operator=(IZeroCopyInputFastReadTo&&) noexcept = default;

    // The last len lent bytes become unread again.
    void Undo(size_t len)
    {
        if (len) {
            DoUndo(len);
        }
    }

protected:
    size_t DoReadTo(TString& st, char ch) override;
    virtual void DoUndo(size_t len) = 0;
};
