#pragma once

// TArrayRef<T>: a non-owning view of a contiguous run of T (first element and count).
// The viewed memory must outlive the view. A plain value type.

#include <cstddef>
#include <span>
#include <type_traits>

template <class T>
class TArrayRef : public std::span<T>
{
    using TBase = std::span<T>;

public:
    constexpr TArrayRef() noexcept = default;

    constexpr TArrayRef(T* data, size_t size) noexcept
        : TBase(data, size)
    {
    }

    constexpr TArrayRef(T* begin, T* end) noexcept
        : TBase(begin, end)
    {
    }

    template <size_t N>
    constexpr TArrayRef(T (&array)[N]) noexcept
        : TBase(array, N)
    {
    }

    // Any container with data() and size() of a compatible element type.
    template <class C>
        requires (!std::is_array_v<std::remove_cvref_t<C>> &&
            std::is_convertible_v<decltype(std::declval<C&>().data()), T*>)
    constexpr TArrayRef(C&& container) noexcept
        : TBase(container.data(), container.size())
    {
    }
};

template <class T>
using TConstArrayRef = TArrayRef<const T>;
