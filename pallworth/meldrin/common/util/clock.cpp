/*
 * Supplies the time either straight from the wall clock or as a start point plus a shift, both in
 * microseconds.
 */
#include "clock.h"

namespace NMeldrin {
bool TClock::Configured_ = false;
std::atomic<uint64_t> TClock::Base_ = 0;
std::atomic<uint64_t> TClock::Shift_ = 0;

TInstant TClock::Now() noexcept
{
    return Configured_ ? Get() : TInstant::Now();
}

TInstant TClock::Get() noexcept
{
    const uint64_t base = Base_.load();
    const uint64_t shift = Shift_.load();
    // A base of 1000000 with a shift of 500 gives 1000500 microseconds.
    const uint64_t start = base ? base : TInstant::Now().MicroSeconds();
    return TInstant::MicroSeconds(start + shift);
}
}
