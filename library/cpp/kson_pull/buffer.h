#pragma once

// A window over bytes the buffer does not own: begin, the current position, end.
// The reader consumes from pos to end; the writers fill from pos to end.

#include <util/system/kassert.h>

#include <cstddef>
#include <cstdint>

namespace NKsonPull {

template <class T>
class buffer
{
public:
    T* begin() const noexcept
    {
        return begin_;
    }

    T* pos() const noexcept
    {
        return pos_;
    }

    T* end() const noexcept
    {
        return end_;
    }

    size_t available() const noexcept
    {
        return static_cast<size_t>(end_ - pos_);
    }

    size_t used() const noexcept
    {
        return static_cast<size_t>(pos_ - begin_);
    }

    void advance(size_t n) noexcept
    {
        K_ASSERT(n <= available());
        pos_ += n;
    }

    void reset(T* begin, T* end) noexcept
    {
        begin_ = begin;
        pos_ = begin;
        end_ = end;
    }

private:
    T* begin_ = nullptr;
    T* pos_ = nullptr;
    T* end_ = nullptr;
};

class input_buffer : public buffer<const uint8_t>
{
public:
    bool is_empty() const noexcept
    {
        return pos() == end();
    }
};

class output_buffer : public buffer<uint8_t>
{
public:
    bool is_empty() const noexcept
    {
        return pos() == begin();
    }

    bool is_full() const noexcept
    {
        return pos() == end();
    }
};

} // namespace NKsonPull
