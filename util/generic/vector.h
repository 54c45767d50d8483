#pragma once

// TVector<T>: the core library's growable array, a std::vector with the
// library's name. Same thread-safety as std::vector.

#include <memory>
#include <vector>

template <class T, class A = std::allocator<T>>
class TVector : public std::vector<T, A>
{
public:
    using TBase = std::vector<T, A>;
    using TBase::TBase;

    TVector() = default;

    TVector(const TBase& v)
        : TBase(v)
    {
    }

    TVector(TBase&& v) noexcept
        : TBase(std::move(v))
    {
    }

    explicit operator bool() const noexcept
    {
        return !this->empty();
    }
};
