#pragma once

// Compile-time source file names, as used by failure reports and exception
// messages. The build maps the source root away (-fmacro-prefix-map), so
// __FILE__ already is the repository-relative path ("util/generic/string.cpp").
// Immutable values; safe to share between threads.

#include <cstddef>

namespace NPrivate {
struct TStaticBuf
{
    constexpr TStaticBuf(const char* data, unsigned len) noexcept
        : Data(data)
        , Len(len)
    {
    }

    // Views the name as a string type with a (pointer, length) constructor, e.g. As<TStringBuf>().
    template <class T>
    constexpr T As() const noexcept
    {
        return T(Data, Len);
    }

    const char* Data;
    unsigned Len;
};

// Number of leading characters cut from __FILE__: 0, the prefix map already removed the root.
inline constexpr unsigned SourceRootLength = 0;

constexpr TStaticBuf StripSourceRoot(const char* file, unsigned len) noexcept
{
    return len >= SourceRootLength ? TStaticBuf(file + SourceRootLength, len - SourceRootLength) : TStaticBuf(file, len);
}
}

// The repository-relative name of the current source file as NPrivate::TStaticBuf.
#define K_STATIC_FILE (::NPrivate::StripSourceRoot(__FILE__, sizeof(__FILE__) - 1))
