#pragma once

// Ids shared by the concurrency code and its users: fiber ids and the "no thread" id.
// GetCurrentFiberId is answered by the fiber scheduler; until fibers exist every thread
// runs outside a fiber. Thread-safe.

#include <cstdint>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

using TFiberId = uint64_t;
constexpr TFiberId InvalidFiberId = 0;

constexpr uint64_t InvalidThreadId = 0;

// The id of the fiber running the caller; InvalidFiberId on a thread that runs none.
TFiberId GetCurrentFiberId() noexcept;

// The empty exception by which a cancelled fiber leaves a wait.
class TFiberCanceledException
{ };

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
