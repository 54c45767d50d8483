#pragma once

// WaitAll: one future that is set when all the given futures are set (success when
// none failed, else the first failure recorded). No futures: a future set already; one
// future: that future itself.

#include <library/cpp/threading/future/core/future.h>

#include <util/generic/array_ref.h>

namespace NThreading {
TFuture<void> WaitAll(TArrayRef<const TFuture<void>> futures);
}
