#pragma once

// What the codec implementations share and nothing else includes: the logger of the
// "Compression" category. Thread-safe.

#include <library/cpp/zr/logging/logger.h>

namespace NZR::NCompression {

inline const NLogging::TLogger CompressionLogger("Compression");

} // namespace NZR::NCompression
