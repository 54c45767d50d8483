#include "thread_id.h"

#include <atomic>

namespace NZR::NDetail {

namespace {

std::atomic<TSequentialThreadId> SequentialThreadIdGenerator{InvalidSequentialThreadId};

} // namespace

thread_local TSequentialThreadId CachedSequentialThreadId = InvalidSequentialThreadId;

TSequentialThreadId AllocateSequentialThreadId() noexcept
{
    // Pre-increment from 0xFFFFFFFF: the first thread gets 0.
    return ++SequentialThreadIdGenerator;
}

} // namespace NZR::NDetail
