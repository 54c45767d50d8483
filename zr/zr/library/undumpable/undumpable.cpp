#include "undumpable.h"

#include <zr/zr/library/profiling/profiler.h>

#include <library/cpp/zr/memory/new.h>

#include <atomic>

namespace NZR {

namespace {

class TUndumpableSet
{
public:
    int64_t GetBytesCount() const noexcept
    {
        return UndumpableBytesCount_.load();
    }

    int64_t GetFootprint() const noexcept
    {
        return UndumpableFootprint_.load();
    }

    void CutFromCoredump() noexcept
    {
        // No memory is ever marked on this platform.
    }

private:
    std::atomic<int64_t> UndumpableBytesCount_ = 0;
    std::atomic<int64_t> UndumpableFootprint_ = 0;
};

// Constant-initialised, so it is usable from any static initialiser and, having a
// trivial destructor, until the very end of the process.
constinit TUndumpableSet UndumpableSet;

} // namespace

int64_t GetUndumpableBytesCount()
{
    return UndumpableSet.GetBytesCount();
}

int64_t GetUndumpableMemoryFootprint()
{
    return UndumpableSet.GetFootprint();
}

void CutUndumpableFromCoredump()
{
    UndumpableSet.CutFromCoredump();
}

namespace {

// The two memory sensors.
class TUndumpableSensors
    : public TRefCounted
{
public:
    TUndumpableSensors()
    {
        NProfiling::TProfiler profiler("/memory", "zr");
        profiler.AddFuncGauge("/undumpable_bytes", MakeStrong(this), [] {
            return static_cast<double>(GetUndumpableBytesCount());
        });
        profiler.AddFuncGauge("/undumpable_footprint", MakeStrong(this), [] {
            return static_cast<double>(GetUndumpableMemoryFootprint());
        });
    }
};

// Released at process exit.
const TIntrusivePtr<TUndumpableSensors> UndumpableSensors = New<TUndumpableSensors>();

} // namespace

} // namespace NZR
