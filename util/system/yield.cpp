/*
 * Both functions yield through the same POSIX call and ignore its result.
 */
#include "yield.h"

#include <sched.h>

void SchedYield() noexcept
{
    sched_yield();
}

void ThreadYield() noexcept
{
    sched_yield();
}
