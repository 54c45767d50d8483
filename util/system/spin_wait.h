#pragma once

// TSpinWait: the back-off schedule of every spinning wait of the library.
// Each Sleep() is one waiting step: mostly a processor pause hint, one yield on the
// 2047th step, and on every 2048th step a sleep that starts near 500 us and grows by
// half up to 20 ms. One object per waiting episode; not shared between threads.

#include <cstdint>

struct TSpinWait
{
    TSpinWait() noexcept = default;

    void Sleep() noexcept;

    uint32_t Delay = 500; // current sleep base, microseconds
    uint32_t Calls = 0; // Sleep() calls so far
};

// A sleep length between 0.8 * t and 1.2 * t, spread by a process-wide counter so that
// waiters woken together do not retry in lock step. t must be > 0.
uint32_t RandomizeSleepTime(uint32_t t) noexcept;
