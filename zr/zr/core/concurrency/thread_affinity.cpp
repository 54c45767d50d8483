/*
 * Binds a slot to the first thread id with one atomic exchange and compares later ids with it.
 */
#include "thread_affinity.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/proc.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

void TThreadAffinitySlot::Check(TThreadId threadId)
{
    TThreadId expectedId = 0;
    if (ExpectedThreadId_.compare_exchange_strong(expectedId, threadId)) {
        return;
    }
    // The failed exchange left the bound id in expectedId: with 42 bound, 42 passes and 43 aborts.
    ZR_VERIFY(expectedId == threadId);
}

void TThreadAffinitySlot::Check()
{
    Check(GetCurrentThreadId());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
