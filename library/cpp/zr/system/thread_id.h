#pragma once

// Sequential thread ids: a small dense number given to each thread on its first request
// (0 for the first thread that asks, then 1, 2, ...). Ids are never reused. Thread-safe.

#include <cstdint>

namespace NZR {

using TSequentialThreadId = uint32_t;
inline constexpr TSequentialThreadId InvalidSequentialThreadId = 0xFFFFFFFF;

namespace NDetail {

extern thread_local TSequentialThreadId CachedSequentialThreadId;
TSequentialThreadId AllocateSequentialThreadId() noexcept;

} // namespace NDetail

inline TSequentialThreadId GetSequentialThreadId() noexcept
{
    auto id = NDetail::CachedSequentialThreadId;
    if (id == InvalidSequentialThreadId) [[unlikely]] {
        id = NDetail::CachedSequentialThreadId = NDetail::AllocateSequentialThreadId();
    }
    return id;
}

} // namespace NZR
