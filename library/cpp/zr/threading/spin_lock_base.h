#pragma once

// TSpinLockBase: what every framework spin lock starts with, the source location where
// the lock was declared (reported to the spin-wait hooks). Immutable.

#include <util/generic/kexception.h>
#include <util/generic/strbuf.h>

namespace NZR::NThreading {

class TSpinLockBase
{
public:
    constexpr TSpinLockBase() noexcept = default;

    constexpr explicit TSpinLockBase(::TSourceLocation location) noexcept
        : Location_(location)
    {
    }

    const ::TSourceLocation& GetLocation() const noexcept
    {
        return Location_;
    }

protected:
    ::TSourceLocation Location_ = ::TSourceLocation(TStringBuf(), -1);
};

} // namespace NZR::NThreading
