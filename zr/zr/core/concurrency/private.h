#pragma once

// The logger of the fiber machinery and the invoker queues (category "Concurrency").

#include <library/cpp/zr/logging/logger.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

inline const NLogging::TLogger ConcurrencyLogger("Concurrency");

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
