#pragma once

// Type traits of the core library.

#include <type_traits>

template <class T>
struct TTypeTraits
{
    // How to pass a T to a function: by value when it is cheap to copy (scalars and
    // small trivially copyable types such as TStringBuf), by const reference otherwise.
    static constexpr bool IsValueType = std::is_scalar_v<T> ||
        (std::is_trivially_copyable_v<T> && sizeof(T) <= 2 * sizeof(void*));
    using TFuncParam = std::conditional_t<IsValueType, T, const T&>;
};
