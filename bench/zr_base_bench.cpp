// The framework base against the same work done with the standard library and Debian's
// libraries: ref-counted objects (New + copy + release vs std::make_shared), formatting
// (Format vs snprintf and libfmt), small vectors (TCompactVector vs absl::InlinedVector)
// and a contended lock (NThreading::TSpinLock vs std::mutex).

#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/string/format.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/generic/string.h>
#include <util/system/guard.h>

#include <absl/container/inlined_vector.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The standard library skips atomic reference counting while a process has never had a
// second thread; real programs do have threads, so start one before measuring.
[[maybe_unused]] const bool MultiThreaded = [] {
    // Runs during static initialisation, ahead of main and so ahead of any measurement. It is
    // enough that the thread existed, hence the immediate join; nothing reads the bool.
    std::thread([] {}).join();
    return true;
}();

////////////////////////////////////////////////////////////////////////////////
// Ref-counted objects.

struct TPayload
{
    // 24 bytes of payload shared by both sides, so the pointer rows differ in their reference
    // counting and not in the data they carry.
    int64_t A = 1;
    int64_t B = 2;
    int64_t C = 3;
};

class TRefCountedPayload
    : public NZR::TRefCounted
    , public TPayload
{ };

// One pass is an allocation, a copy and two releases. The copy goes first and takes the count from
// 2 to 1, then ptr takes it to 0 and frees the object.
void BM_ZrNewCopyRelease(benchmark::State& state)
{
    for (auto _ : state) {
        auto ptr = NZR::New<TRefCountedPayload>();
        auto copy = ptr;
        benchmark::DoNotOptimize(copy.Get());
    }
}
BENCHMARK(BM_ZrNewCopyRelease);

void BM_StdMakeSharedCopyRelease(benchmark::State& state)
{
    for (auto _ : state) {
        // make_shared places the control block and the payload in a single allocation, so both
        // sides allocate once per object.
        auto ptr = std::make_shared<TPayload>();
        auto copy = ptr;
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_StdMakeSharedCopyRelease);

// Copying and dropping an existing pointer (atomic increment and decrement).
void BM_ZrCopyRelease(benchmark::State& state)
{
    // Held outside the loop, this reference keeps the count between 1 and 2, so no pass allocates
    // or frees.
    auto ptr = NZR::New<TRefCountedPayload>();
    for (auto _ : state) {
        auto copy = ptr;
        benchmark::DoNotOptimize(copy.Get());
    }
}
BENCHMARK(BM_ZrCopyRelease);

void BM_StdSharedPtrCopyRelease(benchmark::State& state)
{
    auto ptr = std::make_shared<TPayload>();
    for (auto _ : state) {
        auto copy = ptr;
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_StdSharedPtrCopyRelease);

////////////////////////////////////////////////////////////////////////////////
// Formatting: the same message with a string, an integer and a quoted string.

const TString Path = "//home/user/table";
constexpr int Attempts = 12345;
const TString Reason = "Timed out";

void BM_ZrFormat(benchmark::State& state)
{
    for (auto _ : state) {
        // %Qv adds the double quotes itself, while the other formatters have them in the format
        // string. The result is 63 characters: Cannot read //home/user/table after 12345 attempts:
        // "Timed out".
        auto text = NZR::Format("Cannot read %v after %v attempts: %Qv", Path, Attempts, Reason);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_ZrFormat);

void BM_SnprintfToString(benchmark::State& state)
{
    for (auto _ : state) {
        char buffer[256];
        // snprintf returns the length of the full text even when it had to cut it. The 63
        // characters fit into 256, so length is also the number of characters written; a longer
        // message would need a larger buffer before the string is built from it.
        int length = ::snprintf(buffer, sizeof(buffer), "Cannot read %s after %d attempts: \"%s\"", Path.c_str(), Attempts, Reason.c_str());
        TString text(buffer, length);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_SnprintfToString);

void BM_FmtFormat(benchmark::State& state)
{
    // The views are made once outside the loop and point into the constants, so no characters are
    // copied to prepare the arguments.
    std::string_view path(Path.data(), Path.size());
    std::string_view reason(Reason.data(), Reason.size());
    for (auto _ : state) {
        auto text = fmt::format("Cannot read {} after {} attempts: \"{}\"", path, Attempts, reason);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_FmtFormat);

// Into a reused buffer: no allocation of the result.
void BM_ZrFormatIntoBuilder(benchmark::State& state)
{
    NZR::TStringBuilder builder;
    for (auto _ : state) {
        NZR::Format(&builder, "Cannot read %v after %v attempts: %Qv", Path, Attempts, Reason);
        benchmark::DoNotOptimize(builder.GetBuffer().data());
        // Format appends to the builder, so without the reset the text would grow by 63 characters
        // per pass.
        builder.Reset();
    }
}
BENCHMARK(BM_ZrFormatIntoBuilder);

void BM_SnprintfIntoBuffer(benchmark::State& state)
{
    char buffer[256];
    for (auto _ : state) {
        int length = ::snprintf(buffer, sizeof(buffer), "Cannot read %s after %d attempts: \"%s\"", Path.c_str(), Attempts, Reason.c_str());
        benchmark::DoNotOptimize(length);
        // The buffer is passed as well as the length, so that the written text counts as used.
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_SnprintfIntoBuffer);

void BM_FmtFormatTo(benchmark::State& state)
{
    std::string_view path(Path.data(), Path.size());
    std::string_view reason(Reason.data(), Reason.size());
    // fmt's default buffer holds 500 characters inline, so this message never reaches the heap.
    fmt::memory_buffer buffer;
    for (auto _ : state) {
        fmt::format_to(std::back_inserter(buffer), "Cannot read {} after {} attempts: \"{}\"", path, Attempts, reason);
        benchmark::DoNotOptimize(buffer.data());
        // Drops the content but keeps the capacity; format_to appends through the inserter, so
        // skipping this would pile up the texts.
        buffer.clear();
    }
}
BENCHMARK(BM_FmtFormatTo);

// A single integer.
void BM_ZrFormatInt(benchmark::State& state)
{
    // 13 digits, too large for 32 bits, so the 64-bit paths are measured.
    int64_t value = 1234567890123;
    for (auto _ : state) {
        auto text = NZR::Format("%v", value);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_ZrFormatInt);

void BM_SnprintfInt(benchmark::State& state)
{
    int64_t value = 1234567890123;
    for (auto _ : state) {
        char buffer[32];
        // %ld matches int64_t on platforms where long has 64 bits. The longest int64_t has 20
        // characters, so 32 bytes leave room for the terminator.
        int length = ::snprintf(buffer, sizeof(buffer), "%ld", value);
        TString text(buffer, length);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_SnprintfInt);

void BM_FmtFormatInt(benchmark::State& state)
{
    int64_t value = 1234567890123;
    for (auto _ : state) {
        auto text = fmt::format("{}", value);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_FmtFormatInt);

////////////////////////////////////////////////////////////////////////////////
// Small vectors: fill with n elements and destroy; 8 elements fit inline.

template <class TVector>
void FillAndDestroy(benchmark::State& state)
{
    auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Constructed and destroyed in each pass without a reserve, so growth and release are part
        // of the time.
        TVector vector;
        for (int index = 0; index < count; ++index) {
            vector.push_back(index);
        }
        benchmark::DoNotOptimize(vector.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ZrCompactVector(benchmark::State& state)
{
    FillAndDestroy<NZR::TCompactVector<int64_t, 8>>(state);
}
// 4 and 8 elements stay in the inline storage of 8, while 64 force a move to the heap.
BENCHMARK(BM_ZrCompactVector)->Arg(4)->Arg(8)->Arg(64);

void BM_AbslInlinedVector(benchmark::State& state)
{
    FillAndDestroy<absl::InlinedVector<int64_t, 8>>(state);
}
BENCHMARK(BM_AbslInlinedVector)->Arg(4)->Arg(8)->Arg(64);

////////////////////////////////////////////////////////////////////////////////
// A contended lock around a short critical section.

NZR::NThreading::TSpinLock SpinLock;
// The locks and counters sit at namespace scope because all threads of a benchmark run the same
// function and have to meet on one lock.
std::mutex Mutex;
// A plain integer is enough, as it is changed only under its lock. It is never reset and runs on
// from one thread count to the next.
int64_t SpinLockCounter = 0;
int64_t MutexCounter = 0;

void BM_ZrSpinLockContended(benchmark::State& state)
{
    for (auto _ : state) {
        // The guard lives until the end of the pass, so the lock is taken and released once per
        // increment.
        auto guard = Guard(SpinLock);
        ++SpinLockCounter;
    }
    // Each thread reports its own passes and the library adds them up, so the rate is that of all
    // threads together.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZrSpinLockContended)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_StdMutexContended(benchmark::State& state)
{
    for (auto _ : state) {
        std::lock_guard guard(Mutex);
        ++MutexCounter;
    }
    state.SetItemsProcessed(state.iterations());
}
// Threads blocked in the mutex use little CPU time, so the rates rest on wall time. One thread
// gives the uncontended cost as a baseline.
BENCHMARK(BM_StdMutexContended)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
