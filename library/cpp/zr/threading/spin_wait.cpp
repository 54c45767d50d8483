/*
 * Backs off a waiting thread by counting calls first and sleeping for growing, randomised times
 * later. The first sleep records a start instant in the wait object, and the destructor turns it
 * into a duration for the hooks in a fixed table. That table and the random state are shared
 * between threads without a lock.
 */
#include "spin_wait.h"

#include <algorithm>
#include <atomic>

#include <time.h>

namespace NZR::NThreading {

namespace {

constexpr int SpinIterationCount = 1000;

std::atomic<TSpinWaitSlowPathHook> SpinWaitSlowPathHooks[MaxSpinWaitSlowPathHooks];
std::atomic<int> SpinWaitSlowPathHookCount;

std::atomic<uint64_t> SleepDelayRandomState{0};

void SleepFor(TDuration delay) noexcept
{
    struct timespec pause
    {
        static_cast<time_t>(delay.Seconds()),
            static_cast<long>((delay.MicroSeconds() % 1000000) * 1000),
    };
    // An interrupted sleep leaves the remaining time in pause, so the retry does not start the
    // full delay again.
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

} // namespace

bool RegisterSpinWaitSlowPathHook(TSpinWaitSlowPathHook hook) noexcept
{
    int index = SpinWaitSlowPathHookCount.fetch_add(1);
    if (index >= MaxSpinWaitSlowPathHooks) {
        SpinWaitSlowPathHookCount.fetch_sub(1);
        return false;
    }
    SpinWaitSlowPathHooks[index].store(hook);
    return true;
}

void InvokeSpinWaitSlowPathHooks(TCpuDuration cpuDelay, const ::TSourceLocation& location, ESpinLockActivityKind activityKind)
{
    for (auto& slot : SpinWaitSlowPathHooks) {
        // Registration counts a slot before it stores the hook, so an entry can still be null
        // here.
        if (auto hook = slot.load()) {
            hook(cpuDelay, location, activityKind);
        }
    }
}

TDuration SuggestSleepDelay(int iteration) noexcept
{
    // A linear congruential step; concurrent callers may lose a step, which is harmless.
    uint64_t state = SleepDelayRandomState.load(std::memory_order_relaxed);
    state = state * 25214903917ULL + 11;
    SleepDelayRandomState.store(state, std::memory_order_relaxed);

    // With iteration 8, base is 256 and the OR adds 0 to 255, giving 256 to 511 microseconds; from
    // 32 on, base stays 2048.
    uint64_t base = uint64_t(128) << (std::min(iteration, 32) / 8);
    return TDuration::MicroSeconds(base | (state & (base - 1)));
}

void TSpinWait::Wait()
{
    if (SpinIteration_++ < SpinIterationCount) {
        return;
    }
    SpinIteration_ = 0;
    if (SlowPathStartInstant_ < 0) {
        SlowPathStartInstant_ = GetCpuInstant();
    }
    SleepFor(SuggestSleepDelay(SleepIteration_++));
}

TSpinWait::~TSpinWait()
{
    if (SlowPathStartInstant_ >= 0) {
        InvokeSpinWaitSlowPathHooks(GetCpuInstant() - SlowPathStartInstant_, Location_, ActivityKind_);
    }
}

} // namespace NZR::NThreading
