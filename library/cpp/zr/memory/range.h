/*
 * Represents a run of elements as a pointer and a count, with the mutable variant built on the
 * const one. Both share the same two fields: the base stores a const pointer, and the derived
 * class casts the const away when it hands out elements. Lower-case methods forward to or mirror
 * the capitalized ones so that range-based for and generic code work. Bounds are not checked, so
 * callers must keep indexes and offsets inside the range.
 */
#pragma once

// TRange<T> / TMutableRange<T>: a non-owning view of a contiguous run of elements
// (pointer and length). TRef and TMutableRef (ref.h) are the byte versions. Values;
// the viewed memory is the caller's business.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace NZR {

template <class T>
class TRange
{
public:
    using iterator = const T*;
    using const_iterator = const T*;
    using value_type = T;

    constexpr TRange() noexcept = default;

    constexpr TRange(const T* data, size_t length) noexcept
        : Data_(data)
        , Length_(length)
    { }

    constexpr TRange(const T* begin, const T* end) noexcept
        : Data_(begin)
        , Length_(static_cast<size_t>(end - begin))
    { }

    // Implicit, so a vector can be passed where a range is expected. The view goes stale once the
    // vector reallocates or is destroyed.
    template <class TAllocator>
    TRange(const std::vector<T, TAllocator>& elements) noexcept
        : TRange(elements.data(), elements.size())
    { }

    const T* Begin() const noexcept
    {
        return Data_;
    }

    const T* End() const noexcept
    {
        return Data_ + Length_;
    }

    size_t Size() const noexcept
    {
        return Length_;
    }

    bool Empty() const noexcept
    {
        return Length_ == 0;
    }

    const T* begin() const noexcept
    {
        return Begin();
    }

    const T* end() const noexcept
    {
        return End();
    }

    size_t size() const noexcept
    {
        return Length_;
    }

    bool empty() const noexcept
    {
        return Length_ == 0;
    }

    const T& operator[](size_t index) const noexcept
    {
        return Data_[index];
    }

    const T& Front() const noexcept
    {
        return Data_[0];
    }

    // Needs a non-empty range: with Length_ of 0 the unsigned subtraction wraps around.
    const T& Back() const noexcept
    {
        return Data_[Length_ - 1];
    }

    // Takes two offsets, not an offset and a length: Slice(1, 4) on five elements yields three,
    // those at indexes 1 to 3. Requires startOffset <= endOffset <= Size(); equal offsets give an
    // empty range.
    TRange Slice(size_t startOffset, size_t endOffset) const noexcept
    {
        return TRange(Begin() + startOffset, endOffset - startOffset);
    }

    // Copies of the elements, in order.
    std::vector<T> ToVector() const
    {
        return std::vector<T>(Begin(), End());
    }

    // True when non-empty.
    explicit operator bool() const noexcept
    {
        // Tests the length, not the pointer, so a non-null pointer with zero length is still
        // false.
        return Length_ > 0;
    }

protected:
    const T* Data_ = nullptr;
    size_t Length_ = 0;
};

template <class T>
class TMutableRange
    : public TRange<T>
{
public:
    using iterator = T*;

    constexpr TMutableRange() noexcept = default;

    constexpr TMutableRange(T* data, size_t length) noexcept
        : TRange<T>(data, length)
    { }

    constexpr TMutableRange(T* begin, T* end) noexcept
        : TRange<T>(begin, end)
    { }

    template <class TAllocator>
    TMutableRange(std::vector<T, TAllocator>& elements) noexcept
        : TMutableRange(elements.data(), elements.size())
    { }

    // Hides the base method rather than overriding it, so access through a TRange<T> reference
    // stays const. The cast is valid because the constructors here accept only non-const elements.
    T* Begin() const noexcept
    {
        return const_cast<T*>(this->Data_);
    }

    T* End() const noexcept
    {
        return Begin() + this->Length_;
    }

    T* begin() const noexcept
    {
        return Begin();
    }

    T* end() const noexcept
    {
        return End();
    }

    // Constness is shallow: a const TMutableRange still gives writable elements.
    T& operator[](size_t index) const noexcept
    {
        return Begin()[index];
    }

    TMutableRange Slice(size_t startOffset, size_t endOffset) const noexcept
    {
        return TMutableRange(Begin() + startOffset, endOffset - startOffset);
    }
};

} // namespace NZR
