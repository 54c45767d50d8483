/*
 * Exercises callbacks from binding to destruction: what a bound state captures, how arguments
 * reach the functor, and when the state and the objects it holds die. Small ref-counted or
 * move-aware helper types record calls, copies and destructions through pointers to locals of the
 * test, so results stay readable after the objects are gone. The propagation tests bind under one
 * trace context and storage, run under another, and compare what the functor observed. Later tests
 * cover identity, conversion, per-call-site tracking and running through invokers. A test that
 * installs context or storage does so with scoped guards, so the thread's previous state returns
 * when the scope ends.
 */
#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/actions/invoker_test_helpers.h>

#include <library/cpp/zr/memory/ref_counted_tracker.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

class TCounter
    : public TRefCounted
{
public:
    void Add(int delta)
    {
        Value += delta;
    }

    int Sum(int a, int b) const
    {
        return Value + a + b;
    }

    int Value = 0;
};

TEST(TCallbackTest, BindFunctorsMethodsAndArguments)
{
    TCallback<int(int)> plusOne = Bind([](int base, int x) { return base + x; }, 1);
    EXPECT_EQ(plusOne(41), 42);

    auto counter = New<TCounter>();
    TCallback<void(int)> add = Bind(&TCounter::Add, counter);
    add(5);
    add.Run(2);
    EXPECT_EQ(counter->Value, 7);

    // Bound arguments fill the parameters after the receiver: the earlier calls left Value at 5 +
    // 2 = 7, so the result is 7 + 10 + 20 = 37.
    TCallback<int()> sum = Bind(&TCounter::Sum, counter, 10, 20);
    EXPECT_EQ(sum(), 37);

    // Copies share the bound state.
    auto copy = add;
    EXPECT_TRUE(copy == add);
    EXPECT_FALSE(TCallback<void()>());
}

TEST(TCallbackTest, WeakReceiverIsSilentOnceGone)
{
    auto counter = New<TCounter>();
    TCallback<void(int)> add = Bind(&TCounter::Add, MakeWeak(counter));
    add(3);
    EXPECT_EQ(counter->Value, 3);
    // Taken before the reset so the test can prove that the object is really gone, meaning the
    // callback did not keep it alive.
    TWeakPtr<TCounter> weak = counter;
    counter.Reset();
    EXPECT_FALSE(weak.Lock());
    add(3); // no-op, no crash
}

TEST(TCallbackTest, PassedMovesOnce)
{
    // The first run moves the pointer out of the bound state, which leaves nothing for a second
    // one. A callback holding a passed value can therefore run only once, and the next run aborts
    // on the assertion rather than handing over a null pointer.
    TCallback<int()> take = Bind([](std::unique_ptr<int> value) { return *value; }, Passed(std::make_unique<int>(9)));
    EXPECT_EQ(take(), 9);
    EXPECT_DEATH(take(), "ZR_ASSERT\\(IsValid_\\)");
}

TEST(TCallbackTest, ViaAndAsyncVia)
{
    int seen = 0;
    TExtendedCallback<void(int)> store = [&](int value) { seen = value; };
    // The sync invoker runs the work before the call returns, so seen can be checked without
    // waiting.
    store.Via(GetSyncInvoker())(4);
    EXPECT_EQ(seen, 4);

    TExtendedCallback<int(int)> twice = [](int value) { return value * 2; };
    auto future = twice.AsyncVia(GetFinalizerInvoker())(21);
    EXPECT_EQ(future.Get().ValueOrThrow(), 42);

    // The explicit return type is needed because a body with no return statement would be deduced
    // as void. The thrown error does not escape to the caller; it comes back through the future
    // with its code kept.
    TExtendedCallback<int()> failing = []() -> int { THROW_ERROR(EErrorCode::Timeout, "slow"); };
    auto failed = failing.AsyncVia(GetFinalizerInvoker())().Get();
    EXPECT_EQ(failed.GetCode(), EErrorCode::Timeout);
}

////////////////////////////////////////////////////////////////////////////////

using NConcurrency::GetCurrentPropagatingStorage;
using NConcurrency::TPropagatingStorage;
using NConcurrency::TPropagatingStorageGuard;
using NTracing::GetCurrentTraceContext;
using NTracing::TTraceContext;
using NTracing::TTraceContextPtr;
using NTracing::TTraceContextSwitchGuard;

// Snapshot of the propagated state on the thread that took it. The context is a bare pointer used
// for identity comparison and does not keep the object alive, so the test must hold its own
// reference.
struct TSeen
{
    TTraceContext* TraceContext = nullptr;
    TPropagatingStorage Storage;
};

TSeen Observe()
{
    return {GetCurrentTraceContext(), GetCurrentPropagatingStorage()};
}

// Each row binds on the test's thread and runs on another one, then checks three things: what the
// functor saw, whether its exception got through, and whether the runner's own context and storage
// were back afterwards. The throwing rows check that this restoration also happens during
// unwinding.
TEST(TCallbackPropagationTest, RunInstallsWhatTheBindCaptured)
{
    auto bindContext = TTraceContext::NewRoot("Bind");
    auto bindStorage = TPropagatingStorage::Create();
    auto runContext = TTraceContext::NewRoot("Run");
    auto runStorage = TPropagatingStorage::Create();

    struct TCase
    {
        const char* Name;
        bool Propagate;
        bool ContextAtBind;
        bool StorageAtBind;
        bool Throws;
        // What the run sees.
        TTraceContext* ExpectedContext;
        TPropagatingStorage ExpectedStorage;
    };
    std::vector<TCase> cases = {
        {"captured", true, true, true, false, bindContext.Get(), bindStorage},
        {"captured, throws", true, true, true, true, bindContext.Get(), bindStorage},
        // No context at bind: the runner's context stays, its storage is replaced by the
        // captured empty one.
        {"nothing captured", true, false, false, false, runContext.Get(), TPropagatingStorage()},
        {"nothing captured, throws", true, false, false, true, runContext.Get(), TPropagatingStorage()},
        {"storage only", true, false, true, false, runContext.Get(), bindStorage},
        {"without propagation", false, true, true, false, runContext.Get(), runStorage},
        {"without propagation, throws", false, true, true, true, runContext.Get(), runStorage},
    };

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        TSeen seen;
        // The snapshot is taken before the throw, so throwing rows check the observed state too.
        // It is written through a reference, which means seen must outlive the runner thread.
        auto functor = [&seen, throws = testCase.Throws] {
            seen = Observe();
            if (throws) {
                throw std::runtime_error("functor failed");
            }
        };

        // Declared outside the guarded block so that it outlives both guards. By the time it runs,
        // the bind-time state can reach the functor only through what the callback captured.
        TCallback<void()> callback;
        {
            TTraceContextSwitchGuard contextGuard(testCase.ContextAtBind ? bindContext : nullptr);
            TPropagatingStorageGuard storageGuard(testCase.StorageAtBind ? bindStorage : TPropagatingStorage());
            if (testCase.Propagate) {
                callback = Bind(functor);
            } else {
                callback = Bind</*Propagate*/ false>(functor);
            }
        }

        // Run on another thread, under that thread's own context and storage.
        TSeen after;
        bool thrown = false;
        std::thread runner([&] {
            TTraceContextSwitchGuard contextGuard(runContext);
            TPropagatingStorageGuard storageGuard(runStorage);
            // An exception leaving a thread's function would terminate the process, so it is
            // caught here. The catch also sits inside the scope of both guards, so the snapshot
            // after it shows whether the callback put the runner's state back.
            try {
                callback();
            } catch (const std::runtime_error&) {
                thrown = true;
            }
            after = Observe();
        });
        // The join orders the thread's writes to seen, after and thrown before the reads below,
        // which is why they need no lock.
        runner.join();

        EXPECT_EQ(seen.TraceContext, testCase.ExpectedContext);
        EXPECT_EQ(seen.Storage, testCase.ExpectedStorage);
        EXPECT_EQ(thrown, testCase.Throws);
        EXPECT_EQ(after.TraceContext, runContext.Get());
        EXPECT_EQ(after.Storage, runStorage);
    }
    EXPECT_EQ(GetCurrentTraceContext(), nullptr);
    EXPECT_TRUE(GetCurrentPropagatingStorage().IsNull());
}

TEST(TCallbackPropagationTest, CapturedStateLivesWithTheBindState)
{
    auto context = TTraceContext::NewRoot("Held");
    auto storage = TPropagatingStorage::Create();
    TCallback<TTraceContext*()> callback;
    {
        TTraceContextSwitchGuard contextGuard(context);
        TPropagatingStorageGuard storageGuard(storage);
        callback = Bind([] { return GetCurrentTraceContext(); });
    }
    auto* raw = context.Get();
    context.Reset();
    // The bind state pins the context it captured.
    EXPECT_EQ(callback(), raw);
    // This dereference relies on callback still being in scope, since the test gave up its own
    // reference above.
    EXPECT_EQ(raw->GetSpanName(), "Held");
}

////////////////////////////////////////////////////////////////////////////////

class TWitness
    : public TRefCounted
{
public:
    TWitness(bool* destroyed, bool* aliveDuringCall)
        : Destroyed_(destroyed)
        , AliveDuringCall_(aliveDuringCall)
    { }

    ~TWitness()
    {
        *Destroyed_ = true;
    }

    // Drops the last outside reference, then looks whether the object still lives.
    void DropOutsideReference(TIntrusivePtr<TWitness>* holder)
    {
        // Reading the members after this reset works only because the run holds a strong reference
        // of its own. Without one, the next line would touch a destroyed object.
        holder->Reset();
        *AliveDuringCall_ = !*Destroyed_;
    }

private:
    // The flags live in the test rather than in the object, so they can be read after destruction.
    // They must outlive the witness.
    bool* const Destroyed_;
    bool* const AliveDuringCall_;
};

TEST(TCallbackTest, WeakReceiverIsHeldForTheCall)
{
    bool destroyed = false;
    bool aliveDuringCall = false;
    auto witness = New<TWitness>(&destroyed, &aliveDuringCall);
    auto callback = Bind(&TWitness::DropOutsideReference, MakeWeak(witness));
    callback(&witness);
    // The run's own reference kept the object until the call returned.
    EXPECT_TRUE(aliveDuringCall);
    // The reference held for the run was the last one, so releasing it at the end of the call
    // destroyed the witness.
    EXPECT_TRUE(destroyed);

    aliveDuringCall = false;
    TIntrusivePtr<TWitness> empty;
    callback(&empty); // gone: returns at once without calling
    EXPECT_FALSE(aliveDuringCall);
}

// Counts destructions of the value, not of the shells left by moves. A move nulls the source's
// pointer and the destructor skips null, so a token moved three times still adds exactly one.
// Declaring the move constructor also removes the implicit copy, so a token cannot be duplicated.
struct TToken
{
    explicit TToken(int* destructions)
        : Destructions(destructions)
    { }

    TToken(TToken&& other) noexcept
        : Destructions(std::exchange(other.Destructions, nullptr))
    { }

    ~TToken()
    {
        if (Destructions) {
            ++*Destructions;
        }
    }

    int* Destructions;
};

TEST(TCallbackTest, PassedValueDiesWithAnUnrunState)
{
    int destructions = 0;
    {
        auto callback = Bind([](TToken) {}, Passed(TToken(&destructions)));
        // Both handles share one state with one token, so the count after the block is 1, not 2.
        auto copy = callback;
        EXPECT_EQ(destructions, 0);
    }
    EXPECT_EQ(destructions, 1);

    {
        auto callback = Bind([&](TToken token) { EXPECT_EQ(destructions, 1); (void)token; }, Passed(TToken(&destructions)));
        callback();
        // The run moved it out and destroyed it after the call.
        EXPECT_EQ(destructions, 2);
    }
    // The state still held a token when it died, but an emptied one, so the count stays at 2.
    EXPECT_EQ(destructions, 2);
}

// Counts copies only: the copy constructor increments the shared counter, while the defaulted move
// just carries the pointer along.
struct TCopyCounter
{
    explicit TCopyCounter(int* copies)
        : Copies(copies)
    { }

    TCopyCounter(const TCopyCounter& other)
        : Copies(other.Copies)
    {
        ++*Copies;
    }

    TCopyCounter(TCopyCounter&&) noexcept = default;

    int* Copies;
};

TEST(TCallbackTest, ArgumentsReachTheFunctorWithoutCopies)
{
    int copies = 0;
    // Covers both ways in: the by-value parameter has to be moved all the way through, and the
    // reference has to be forwarded as a reference. A copy at any step would raise the counter.
    TCallback<void(TCopyCounter, const TCopyCounter&)> byValue = [](TCopyCounter, const TCopyCounter&) {};
    TCopyCounter counter(&copies);
    byValue(TCopyCounter(&copies), counter);
    EXPECT_EQ(copies, 0);

    // A move-only argument would not compile if any layer tried to copy it. The bound 1 comes
    // first, giving 1 + 2 = 3.
    TCallback<int(std::unique_ptr<int>)> moveOnly = Bind([](int base, std::unique_ptr<int> value) { return base + *value; }, 1);
    EXPECT_EQ(moveOnly(std::make_unique<int>(2)), 3);

    // A bound value is the same copy at every run.
    const int* first = nullptr;
    auto sameCopy = Bind([&](const int& bound) {
        if (!first) {
            first = &bound;
        }
        EXPECT_EQ(first, &bound);
    },
        5);
    sameCopy();
    sameCopy();
}

TEST(TCallbackTest, HandlesEmptinessAndLocation)
{
    auto callback = Bind([] { return 1; });
    auto copy = callback;
    EXPECT_EQ(copy.GetHandle(), callback.GetHandle());
    auto other = Bind([] { return 1; });
    EXPECT_NE(other.GetHandle(), callback.GetHandle());

    // The Bind must stay on the line directly after this one, or the expected number no longer
    // matches.
    int line = __LINE__ + 1;
    auto located = Bind([] {});
    EXPECT_STREQ(located.GetBindLocation().GetFileName(), "zr/zr/core/actions/callback_test.cpp");
    EXPECT_EQ(located.GetBindLocation().GetLine(), line);

    // Collects three routes to an empty callback: reset, assigned from a moved-from callback, and
    // default-constructed. Resetting the first element drops only that handle, so callback itself
    // stays usable.
    std::vector<TCallback<int()>> empties(3);
    empties[0] = callback;
    empties[0].Reset();
    TCallback<int()> source = callback;
    auto moved = std::move(source);
    empties[1] = std::move(source);
    for (const auto& empty : empties) {
        EXPECT_FALSE(empty);
        EXPECT_EQ(empty.GetHandle(), 0u);
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(moved(), 1);

    TCallback<int()> swapped;
    swapped.Swap(moved);
    EXPECT_FALSE(moved);
    EXPECT_EQ(swapped(), 1);
}

TEST(TCallbackTest, ConversionPassesArgumentsOn)
{
    int copies = 0;
    // Returns the copy count as seen inside the call. The conversion's single copy is made before
    // the body runs, so the result is 10 + 1 = 11.
    TCallback<int(TCopyCounter)> byValue = Bind([](int base, TCopyCounter counter) { return base + *counter.Copies; }, 10);
    TCallback<int(const TCopyCounter&)> byReference = byValue;
    TCopyCounter counter(&copies);
    // The converted callback copies the argument once and returns the source's result.
    EXPECT_EQ(byReference(counter), 11);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(byReference.GetBindLocation(), byValue.GetBindLocation());

    TCallback<int(TErrorOr<int>)> source = [](TErrorOr<int> value) { return value.ValueOrThrow() * 2; };
    TCallback<int(const TErrorOr<int>&)> converted = source;
    EXPECT_EQ(converted(TErrorOr<int>(21)), 42);

    // Dropping the result.
    TCallback<void(int)> discarding = Bind([](int x) { return x; });
    discarding(1);

    // Converting an empty callback aborts at the conversion itself, before anything is called. The
    // death test runs the block in a child process and matches its error output.
    EXPECT_DEATH(
        {
            TCallback<int(TErrorOr<int>)> empty;
            TCallback<int(const TErrorOr<int>&)> fromEmpty = empty;
        },
        "State_");
}

// A named function gives the bound functor the type void (*)(int), so the test can spell out the
// exact state type that Bind creates. A lambda's type could not be written that way.
void TrackedByCallSite(int)
{ }

TEST(TCallbackTest, EachCallSiteHasItsOwnCookie)
{
    using TState = NDetail::TBindState<true, void (*)(int), int>;
    auto* tracker = TRefCountedTracker::Get();
    auto typeKey = GetRefCountedTypeKey<TState>();
    // Counts live states of this type from all call sites together. The absolute values checked
    // below assume nothing else in the process holds a state of the same type.
    auto alive = [&] {
        auto slot = tracker->GetSlot(typeKey);
        return slot.GetInstancesAllocated() - slot.GetInstancesFreed();
    };

    std::vector<TCallback<void()>> callbacks;
    int firstLine = 0;
    // All three passes go through one Bind expression and so share one source location. With the
    // separate Bind after the loop, that makes 3 + 1 = 4 live states from two sites.
    for (int index = 0; index < 3; ++index) {
        firstLine = __LINE__ + 1;
        callbacks.push_back(Bind(&TrackedByCallSite, index));
    }
    int secondLine = __LINE__ + 1;
    callbacks.push_back(Bind(&TrackedByCallSite, 3));
    EXPECT_EQ(alive(), 4u);

    const char* file = callbacks[0].GetBindLocation().GetFileName();
    auto firstCookie = tracker->GetCookie(typeKey, sizeof(TState), TSourceLocation(file, firstLine));
    auto secondCookie = tracker->GetCookie(typeKey, sizeof(TState), TSourceLocation(file, secondLine));
    auto freshCookie = tracker->GetCookie(typeKey, sizeof(TState), TSourceLocation(file, 1));
    // Both sites had asked for their cookies before this test did; the fresh key is new.
    EXPECT_NE(firstCookie, secondCookie);
    EXPECT_LT(firstCookie, freshCookie);
    EXPECT_LT(secondCookie, freshCookie);

    callbacks.clear();
    EXPECT_EQ(alive(), 0u);
}

TEST(TCallbackTest, RawPointersToRefCountedAreRefused)
{
    static_assert(NDetail::TIsRawPtrToRefCounted<TCounter*>::value);
    static_assert(NDetail::TIsRawPtrToRefCounted<const TCounter*>::value);
    static_assert(!NDetail::TIsRawPtrToRefCounted<int*>::value);
    static_assert(!NDetail::TIsRawPtrToRefCounted<TIntrusivePtr<TCounter>>::value);

    // A receiver that is not ref-counted may be raw.
    struct TPlain
    {
        int Twice(int x) const
        {
            return 2 * x;
        }
    } plain;
    // The state holds only a bare pointer here, so plain has to outlive the callback. The call
    // yields 2 * 4 = 8.
    EXPECT_EQ(Bind(&TPlain::Twice, &plain, 4)(), 8);
}

// Three storages are in play: none when the sources are bound, other when Via is called, and
// storage at the run. Seeing other in either snapshot would mean that Via had captured state of
// its own.
TEST(TCallbackTest, ViaDoesNotPropagate)
{
    auto storage = TPropagatingStorage::Create();
    auto other = TPropagatingStorage::Create();
    TSeen sourceSeen;
    TSeen unboundSeen;
    auto source = Bind([&] { sourceSeen = Observe(); });
    auto unbound = Bind</*Propagate*/ false>([&] { unboundSeen = Observe(); });
    TExtendedCallback<void()> viaSource;
    TExtendedCallback<void()> viaUnbound;
    {
        TPropagatingStorageGuard guard(other);
        viaSource = source.Via(GetSyncInvoker());
        viaUnbound = unbound.Via(GetSyncInvoker());
    }
    {
        TPropagatingStorageGuard guard(storage);
        viaSource();
        viaUnbound();
    }
    // The source's own bind state decides: captured (empty) storage, or the runner's.
    EXPECT_TRUE(sourceSeen.Storage.IsNull());
    EXPECT_EQ(unboundSeen.Storage, storage);
}

// The manual invoker queues work until RunAll, which lets the test act between a call and its
// execution. Returning ++runs shows which execution filled which future: the first call gets 1,
// the second gets 2.
TEST(TCallbackTest, AsyncViaRunsOncePerCallAndHonorsCancelation)
{
    auto invoker = New<TManualInvoker>();
    int runs = 0;
    auto async = Bind([&] { return ++runs; }).AsyncVia(invoker);

    // Each run makes its own future and its own run of the work.
    auto first = async();
    auto second = async();
    EXPECT_EQ(runs, 0);
    invoker->RunAll();
    EXPECT_EQ(first.Get().ValueOrThrow(), 1);
    EXPECT_EQ(second.Get().ValueOrThrow(), 2);

    // Canceled before the invoker started it: the work never runs.
    auto canceled = async();
    canceled.Cancel(TError("Not needed"));
    invoker->RunAll();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(canceled.Get().GetCode(), EErrorCode::Canceled);

    // Dropped by the invoker: the future ends abandoned.
    auto dropped = async();
    // Destroying the queued work drops its promise unfulfilled, which completes the future with an
    // error, so Get returns instead of waiting forever.
    invoker->Queue.clear();
    EXPECT_EQ(dropped.Get().GetMessage(), "Promise abandoned");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
