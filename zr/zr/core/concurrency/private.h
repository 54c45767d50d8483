#pragma once

// The one logger of the concurrency library (category "Concurrency").

#include <library/cpp/zr/logging/logger.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

inline const NLogging::TLogger ConcurrencyLogger("Concurrency");

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
