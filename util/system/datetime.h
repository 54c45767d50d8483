#pragma once

// The wall clock, sleeping and the processor's cycle counter. Thread-safe.

#include <cstdint>

// Microseconds since the epoch (gettimeofday).
uint64_t MicroSeconds() noexcept;

// Sleeps at least ns nanoseconds; an interrupted sleep goes on with the time remaining.
void NanoSleep(uint64_t ns) noexcept;

// Whether the processor has rdtscp; set before main.
extern bool HaveRdtscp;

// The processor's time-stamp counter: rdtscp when present, else rdtsc.
inline uint64_t GetCycleCount() noexcept
{
    uint32_t lo;
    uint32_t hi;
    if (HaveRdtscp) {
        uint32_t aux;
        __asm__ __volatile__("rdtscp"
                             : "=a"(lo), "=d"(hi), "=c"(aux));
    } else {
        __asm__ __volatile__("rdtsc"
                             : "=a"(lo), "=d"(hi));
    }
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
