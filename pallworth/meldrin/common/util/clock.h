#pragma once

// TClock: the time of the client's diagnostics. Unless configured (nothing in the
// library configures it), Now() is the wall clock.

#include <util/datetime/base.h>

#include <atomic>
#include <cstdint>

namespace NMeldrin {
class TClock
{
public:
    // Get() when configured, else TInstant::Now().
    static TInstant Now() noexcept;
    // Base (or the wall clock while Base is zero) plus Shift.
    static TInstant Get() noexcept;

private:
    static bool Configured_;
    static std::atomic<uint64_t> Base_;
    static std::atomic<uint64_t> Shift_;
};
}
