// Futures and promises against std::promise/std::future: the cost of setting a
// promise that one subscriber (or waiter) observes, on one thread and across two; the
// lock-free paths of a set state, ready and well-known futures, cancelation, Apply.

#include <zr/zr/core/actions/future.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace NZR;

// Create, subscribe, set: the subscriber runs synchronously in Set.
void BM_PromiseSetToSubscriber(benchmark::State& state)
{
    int64_t sum = 0;
    for (auto _ : state) {
        auto promise = NewPromise<int>();
        promise.ToFuture().Subscribe(Bind([&sum](const TErrorOr<int>& value) {
            sum += value.Value();
        }));
        promise.Set(1);
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PromiseSetToSubscriber);

// The nearest standard form: create, set, then get on the same thread.
void BM_StdPromiseSetThenGet(benchmark::State& state)
{
    int64_t sum = 0;
    for (auto _ : state) {
        std::promise<int> promise;
        auto future = promise.get_future();
        promise.set_value(1);
        sum += future.get();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_StdPromiseSetThenGet);

// The lock-free paths of a set state: a late subscriber runs at once, a racing TrySet
// answers false, a reader tests and reads; none takes the state's lock.
void BM_SetStateFastPaths(benchmark::State& state)
{
    auto future = MakeFuture(1);
    auto promise = NewPromise<int>();
    promise.Set(1);
    TCallback<void(const TErrorOr<int>&)> subscriber = [](const TErrorOr<int>& value) {
        benchmark::DoNotOptimize(value.Value());
    };
    int64_t sum = 0;
    for (auto _ : state) {
        sum += future.Subscribe(subscriber);
        sum += promise.TrySet(2);
        sum += future.IsSet();
        sum += future.Get().Value();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SetStateFastPaths);

// A ready future made from a value, read once and dropped.
void BM_MakeFutureAndGet(benchmark::State& state)
{
    int64_t sum = 0;
    for (auto _ : state) {
        sum += MakeFuture(1).Get().Value();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_MakeFutureAndGet);

// Copying handles: a counted state against a well-known one, which skips the counters.
void BM_CopyFutureHandle(benchmark::State& state)
{
    auto future = MakeFuture(true);
    for (auto _ : state) {
        auto copy = future;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyFutureHandle);

void BM_CopyWellKnownFutureHandle(benchmark::State& state)
{
    for (auto _ : state) {
        auto copy = TrueFuture;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyWellKnownFutureHandle);

// Cancelation without cancel handlers: accepted, then turned into the result (which
// builds the "Operation canceled" error around the given one).
void BM_CancelUnsetFuture(benchmark::State& state)
{
    TError stop("stop");
    for (auto _ : state) {
        auto promise = NewPromise<int>();
        benchmark::DoNotOptimize(promise.ToFuture().Cancel(stop));
    }
}
BENCHMARK(BM_CancelUnsetFuture);

// Apply on an unset future, then set: two states, one subscription, one cancel handler.
void BM_ApplyThenSet(benchmark::State& state)
{
    int64_t sum = 0;
    for (auto _ : state) {
        auto promise = NewPromise<int>();
        auto applied = promise.ToFuture().Apply([](const int& value) { return value + 1; });
        promise.Set(1);
        sum += applied.Get().Value();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ApplyThenSet);

// Round trip across two threads: the main thread sets a promise, the peer waits
// for it and answers through a second promise, which the main thread waits for.
template <class TMakePair, class TSet, class TWait>
void PingPong(benchmark::State& state, TMakePair makePair, TSet set, TWait wait)
{
    using TPair = decltype(makePair());
    std::atomic<TPair*> ping = nullptr;
    std::atomic<bool> stop = false;
    std::thread peer([&] {
        while (!stop.load()) {
            TPair* pair = ping.exchange(nullptr);
            if (!pair) {
                std::this_thread::yield();
                continue;
            }
            wait(pair->first);
            set(pair->second);
        }
    });
    for (auto _ : state) {
        TPair pair = makePair();
        ping.store(&pair);
        set(pair.first);
        wait(pair.second);
        while (ping.load()) {
            std::this_thread::yield();
        }
    }
    stop.store(true);
    peer.join();
}

void BM_PromiseRoundTripAcrossThreads(benchmark::State& state)
{
    struct TSide
    {
        TPromise<int> Promise = NewPromise<int>();
        TFuture<int> Future = Promise.ToFuture();
    };
    PingPong(
        state,
        [] { return std::pair<TSide, TSide>(); },
        [](TSide& side) { side.Promise.Set(1); },
        [](TSide& side) { benchmark::DoNotOptimize(side.Future.Get().Value()); });
}
BENCHMARK(BM_PromiseRoundTripAcrossThreads)->UseRealTime();

void BM_StdPromiseRoundTripAcrossThreads(benchmark::State& state)
{
    struct TSide
    {
        std::promise<int> Promise;
        std::future<int> Future = Promise.get_future();
    };
    PingPong(
        state,
        [] { return std::pair<TSide, TSide>(); },
        [](TSide& side) { side.Promise.set_value(1); },
        [](TSide& side) { benchmark::DoNotOptimize(side.Future.get()); });
}
BENCHMARK(BM_StdPromiseRoundTripAcrossThreads)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
