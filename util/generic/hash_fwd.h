#pragma once

// THash<T> and TEqualTo<T>: the default hash and equality of the hash containers
// (util/generic/hash.h). Integers hash to their own value, enumerations and pointers
// through NumericHash (util/digest/numeric.h), strings and string views by CityHash64 of
// their bytes (the specialisations in strbuf.h and string.h); other types through
// their own THash specialisation, else std::hash. Stateless functors: safe from any thread.

#include <util/digest/numeric.h>
#include <util/generic/fwd.h>
#include <util/generic/strbuf.h>

#include <cstddef>
#include <functional>
#include <type_traits>

template <class T>
struct THash
{
    size_t operator()(const T& t) const noexcept(noexcept(std::hash<T>()(t)))
    {
        return std::hash<T>()(t);
    }
};

template <class T>
    requires std::is_integral_v<T>
struct THash<T>
{
    constexpr size_t operator()(T t) const noexcept
    {
        return static_cast<size_t>(t);
    }
};

template <class T>
    requires std::is_enum_v<T> || std::is_pointer_v<T>
struct THash<T>
{
    constexpr size_t operator()(T t) const noexcept
    {
        return NumericHash(t);
    }
};

template <class T>
struct TEqualTo
{
    bool operator()(const T& a, const T& b) const
    {
        return a == b;
    }
};

// Strings compare as views, so a lookup by a view or a literal makes no temporary string.
template <>
struct TEqualTo<TString>
{
    using is_transparent = void;

    bool operator()(TStringBuf a, TStringBuf b) const noexcept
    {
        return a == b;
    }
};
