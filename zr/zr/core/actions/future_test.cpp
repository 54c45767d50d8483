/*
 * Checks who runs a subscriber, in what order, and what a reader sees after a set, a cancelation
 * or an abandonment. Setting runs the subscribers before it returns, so single-threaded cases
 * check the outcome right afterwards. Where another thread sets, the test joins it before looking
 * at what subscribers did, because a blocked reader can wake before they have run. Abandonment
 * cases also involve the finalizer thread, and GetFinalizerThreadId doubles as a barrier for work
 * posted there earlier. Fatal checks use death tests, whose child process leaves the parent's
 * state untouched.
 */
#include <zr/zr/core/actions/future.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

std::thread::id GetFinalizerThreadId()
{
    // Posts a task to the finalizer and blocks until it has run. Callers also use this as a
    // barrier: once it returns, tasks posted earlier are done, which relies on the finalizer
    // running its tasks one by one in posting order.
    auto promise = NewPromise<void>();
    std::thread::id id;
    GetFinalizerInvoker()->Invoke([&id, promise] {
        // The id is written before the promise is set, so the thread woken by Get sees the
        // finished write. Swapping the two lines would let the caller read `id` while it is still
        // being written.
        id = std::this_thread::get_id();
        promise.Set();
    });
    EXPECT_TRUE(promise.ToFuture().Get().IsOK());
    return id;
}

////////////////////////////////////////////////////////////////////////////////

TEST(TFutureTest, SetGetAndSubscribersRunOnce)
{
    auto promise = NewPromise<int>();
    auto future = promise.ToFuture();
    EXPECT_FALSE(future.IsSet());

    // The counter is atomic because two threads raise it in turn: the producer for the first
    // subscriber and the test thread for the late one.
    std::atomic<int> calls = 0;
    std::thread::id subscriberThread;
    future.Subscribe([&](const TErrorOr<int>& result) {
        EXPECT_EQ(result.Value(), 5);
        subscriberThread = std::this_thread::get_id();
        ++calls;
    });

    // The subscription is already in place, so the subscriber has to run on this producer thread,
    // inside Set.
    std::thread producer([&] { promise.Set(5); });
    EXPECT_EQ(future.Get().Value(), 5);
    // Get can return before the subscriber has run, since the setter marks the state set and wakes
    // waiters first and runs the subscribers afterwards. Without the join, reading `calls` and
    // `subscriberThread` would be a race.
    producer.join();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(subscriberThread, std::this_thread::get_id());

    // A late subscriber runs at once on the subscribing thread.
    EXPECT_EQ(future.Subscribe([&](const TErrorOr<int>&) { ++calls; }), -1);
    EXPECT_EQ(calls, 2);

    // TrySet reports a lost race by returning false and leaves the first value, 5, in place. Set
    // on the same state is fatal, because no cancelation came first to excuse the second result;
    // the pattern is the text of the failed assertion.
    EXPECT_FALSE(promise.TrySet(6));
    EXPECT_EQ(future.Get().Value(), 5);
    EXPECT_DEATH(promise.Set(7), "!Set_");
}

TEST(TFutureTest, RacingProducersSetOnce)
{
    for (int round = 0; round < 50; ++round) {
        auto promise = NewPromise<int>();
        std::atomic<int> winners = 0;
        std::vector<std::thread> producers;
        for (int index = 0; index < 4; ++index) {
            // `index` is captured by value because the loop variable changes while the threads
            // run; the promise and the counter are shared by reference and outlive the joins
            // below.
            producers.emplace_back([&, index] {
                if (promise.TrySet(index)) {
                    ++winners;
                }
            });
        }
        for (auto& thread : producers) {
            thread.join();
        }
        // Several producers may pass the early check for an existing result together, but the
        // check is repeated under the spin lock, so one of the four stores its value and the other
        // three get false.
        EXPECT_EQ(winners, 1);
        EXPECT_TRUE(promise.ToFuture().IsSet());
    }
}

TEST(TFutureTest, CancelationReachesProducerOrSetsCanceled)
{
    auto withoutHandler = NewPromise<void>();
    EXPECT_TRUE(withoutHandler.ToFuture().Cancel(TError("stop")));
    // The reference points into the shared state, not into the temporary future. It stays valid
    // after this statement because `withoutHandler` still holds the state and its result.
    const auto& result = withoutHandler.ToFuture().Get();
    EXPECT_EQ(result.GetCode(), EErrorCode::Canceled);
    EXPECT_EQ(result.GetMessage(), "Operation canceled");
    ASSERT_EQ(result.InnerErrors().size(), 1u);
    EXPECT_EQ(result.InnerErrors()[0].GetMessage(), "stop");

    auto withHandler = NewPromise<int>();
    TError seen;
    // A registered handler changes what cancelation does: the producer gets the bare error "halt",
    // not one wrapped in "Operation canceled", and the state stays unset until the producer sets
    // it.
    withHandler.OnCanceled([&](const TError& error) { seen = error; });
    EXPECT_TRUE(withHandler.ToFuture().Cancel(TError("halt")));
    EXPECT_EQ(seen.GetMessage(), "halt");
    EXPECT_TRUE(withHandler.IsCanceled());
    EXPECT_FALSE(withHandler.ToFuture().IsSet());
    // This is an ordinary first set, although the state is canceled: an accepted cancelation that
    // went to a handler does not take away the producer's right to deliver a value.
    withHandler.Set(1);
}

TEST(TFutureTest, AbandonedPromiseWakesBlockedWaiter)
{
    for (int round = 0; round < 20; ++round) {
        auto promise = NewPromise<int>();
        auto future = promise.ToFuture();
        // The waiter has its own copy of the future, so the state and the result it refers to last
        // as long as its checks do.
        std::thread waiter([future] {
            const auto& result = future.Get();
            EXPECT_EQ(result.GetCode(), EErrorCode::Canceled);
            EXPECT_EQ(result.GetMessage(), "Promise abandoned");
        });
        // The pause cycles through 0, 1 and 2 milliseconds, so that the reset can land before,
        // around or after the moment the waiter blocks. The waiter must see the same error whether
        // it finds the promise already gone or has to be woken by the finalizer.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        promise.Reset();
        waiter.join();
    }
}

TEST(TFutureTest, AbandonedPromiseLazyAndEager)
{
    // Nobody watching: installed on the next observation.
    TFuture<int> lazy;
    {
        auto promise = NewPromise<int>();
        lazy = promise.ToFuture();
    }
    // IsSet is already true although no error object has been stored yet, because an abandoned
    // state counts as set. TryGet then has to put the error in place before it can return a copy.
    EXPECT_TRUE(lazy.IsSet());
    EXPECT_EQ(lazy.TryGet()->GetMessage(), "Promise abandoned");

    // A subscriber: delivered on the finalizer thread.
    auto promise = NewPromise<int>();
    auto future = promise.ToFuture();
    std::atomic<bool> onFinalizer = false;
    auto done = NewPromise<void>();
    // `done` is captured by value, so the callback owns a promise it can set from the finalizer
    // thread, while `onFinalizer` is reached by reference and must be written before `done` is
    // set.
    future.Subscribe([&, done](const TErrorOr<int>& result) {
        onFinalizer = GetFinalizerInvoker()->GetThreadId() == GetCurrentInvoker()->GetThreadId() &&
            result.GetMessage() == "Promise abandoned";
        done.Set();
    });
    promise.Reset();
    EXPECT_TRUE(done.ToFuture().Get().IsOK());
    EXPECT_TRUE(onFinalizer);
}

TEST(TFutureTest, ApplyChainsValuesErrorsAndFutures)
{
    auto promise = NewPromise<int>();
    auto doubled = promise.ToFuture().Apply([](const int& value) { return value * 2; });
    auto chained = doubled.Apply([](const int& value) { return MakeFuture(TString(std::to_string(value))); });
    // The explicit return type is needed: the body only throws, so the lambda would otherwise be
    // deduced as returning void and the result would be a void future.
    auto thrown = promise.ToFuture().Apply([](const int&) -> int { THROW_ERROR(EErrorCode::Timeout, "late"); });
    // A callback that takes the whole result would run for an error too, unlike the value
    // callbacks above, which are skipped.
    auto whole = promise.ToFuture().Apply([](const TErrorOr<int>& result) { return result.IsOK(); });
    // One set drives the whole tree on this thread: 21 becomes 42 in `doubled`, which in turn runs
    // the next callback and gives the string "42", not a future inside a future.
    promise.Set(21);
    EXPECT_EQ(doubled.Get().Value(), 42);
    EXPECT_EQ(chained.Get().Value(), "42");
    EXPECT_EQ(thrown.Get().GetCode(), EErrorCode::Timeout);
    EXPECT_TRUE(whole.Get().Value());

    auto failing = NewPromise<int>();
    auto passed = failing.ToFuture().Apply([](const int& value) { return value; });
    failing.Set(TError("broken"));
    EXPECT_EQ(passed.Get().GetMessage(), "broken");

    auto waitOnly = NewPromise<void>();
    // `waitOnly` stays alive during the wait. If the promise were dropped, the state would count
    // as set by abandonment and Wait would return true instead of timing out.
    EXPECT_FALSE(waitOnly.ToFuture().Wait(TDuration::MilliSeconds(10)));
}

TEST(TFutureTest, WellKnownFutures)
{
    EXPECT_TRUE(VoidFuture.Get().IsOK());
    EXPECT_TRUE(TrueFuture.Get().Value());
    EXPECT_FALSE(FalseFuture.Get().Value());
    EXPECT_EQ(MakeFuture(3).Get().Value(), 3);
}

////////////////////////////////////////////////////////////////////////////////

using TIntCallbackList = NDetail::TFutureCallbackList<TCallback<void(int)>, 1073741824, 2147483647>;

TEST(TFutureCallbackListTest, CookiesAreReusedAndSlotsRunInOrder)
{
    NThreading::TSpinLock lock;
    TIntCallbackList list;
    EXPECT_TRUE(list.IsEmpty());

    std::vector<TString> order;
    auto add = [&](TString name) {
        return list.Add([&order, name](int) { order.push_back(name); });
    };
    auto remove = [&](int cookie) {
        // TryRemove needs the guard because it releases the lock itself before the callback is
        // destroyed. A destructor that came back to the same state would otherwise spin on a lock
        // its own thread holds.
        TGuard<NThreading::TSpinLock> guard(lock);
        bool removed = list.TryRemove(cookie, &guard);
        // The removal hands the lock back before the removed callback goes.
        EXPECT_FALSE(lock.IsLocked());
        return removed;
    };

    // The first three subscribers take slots 0, 1 and 2, and a cookie is the slot number plus
    // 1073741824, so the third one gets 1073741826.
    int s1 = add("s1");
    EXPECT_EQ(add("s2"), 1073741825);
    int s3 = add("s3");
    EXPECT_EQ(s1, 1073741824);
    EXPECT_EQ(s3, 1073741826);

    EXPECT_TRUE(remove(s1));
    // The free list now holds slot 0, then slot 2. It is used from the back, so s4 takes slot 2,
    // s5 takes slot 0, and s6 finds the list empty and opens slot 3.
    EXPECT_TRUE(remove(s3));
    // Last freed, first reused.
    EXPECT_EQ(add("s4"), s3);
    EXPECT_EQ(add("s5"), s1);
    EXPECT_EQ(add("s6"), 1073741827);

    // Cookies of another range are not this list's business.
    {
        TGuard<NThreading::TSpinLock> guard(lock);
        // A cookie outside the range is refused before the guard is touched, so the lock stays
        // held. The typed state depends on this: after its own list refuses, it passes the same
        // guard on to the void list.
        EXPECT_FALSE(list.TryRemove(0, &guard));
        EXPECT_FALSE(list.TryRemove(-1, &guard));
        EXPECT_TRUE(lock.IsLocked());
    }

    // Running goes by slot, not by subscription time: slots 0 to 3 hold s5, s2, s4 and s6. Both
    // the slots and the free list are emptied afterwards, so the next Add starts again from slot
    // 0.
    list.RunAndClear(0);
    EXPECT_EQ(order, (std::vector<TString>{"s5", "s2", "s4", "s6"}));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(add("s7"), 1073741824);
}

TEST(TFutureTest, SubscribeCookiesAndUnsubscribe)
{
    auto promise = NewPromise<int>();
    auto future = promise.ToFuture();
    // The void view shares the state but feeds a separate list with its own cookie range from 0 to
    // 1073741823. The ranges do not overlap, so a bare number is enough to find the right list.
    auto voidFuture = future.AsVoid();

    std::vector<TString> runs;
    int typed0 = future.Subscribe([&](const TErrorOr<int>&) { runs.push_back("typed0"); });
    int typed1 = future.Subscribe([&](const TErrorOr<int>&) { runs.push_back("typed1"); });
    int void0 = voidFuture.Subscribe([&](const TError&) { runs.push_back("void0"); });
    int void1 = voidFuture.Subscribe([&](const TError&) { runs.push_back("void1"); });
    EXPECT_EQ(typed0, 1073741824);
    EXPECT_EQ(typed1, 1073741825);
    EXPECT_EQ(void0, 0);
    EXPECT_EQ(void1, 1);

    // Either handle removes from either list: the cookie says which.
    EXPECT_TRUE(voidFuture.Unsubscribe(typed0));
    // Here the typed list refuses cookie 1 as out of its range and the void list removes it. The
    // -1 returned by an immediate run lies in neither range, so passing it on is harmless and
    // gives false.
    EXPECT_TRUE(future.Unsubscribe(void1));
    EXPECT_FALSE(future.Unsubscribe(-1));
    EXPECT_EQ(future.Subscribe([&](const TErrorOr<int>&) { runs.push_back("typed2"); }), typed0);

    // Setting empties both lists, so a later Unsubscribe has to stop at the fact that the result
    // is set. If it reached the typed list, the cookie would be in range but beyond the emptied
    // slots, and that is a fatal check.
    promise.Set(1);
    // Void subscribers first, then typed ones, each in slot order.
    EXPECT_EQ(runs, (std::vector<TString>{"void0", "typed2", "typed1"}));
    // After the result nothing is removed any more.
    EXPECT_FALSE(future.Unsubscribe(typed1));
}

TEST(TFutureTest, SubscriberResubscribingFromItsCallbackRunsAtOnce)
{
    auto promise = NewPromise<void>();
    auto future = promise.ToFuture();
    std::vector<int> runs;
    future.Subscribe([&](const TError&) {
        runs.push_back(1);
        // The state is marked set and its lock released before subscribers run, so this call
        // neither deadlocks nor adds to the list being walked. The inner callback finishes before
        // Subscribe returns, which places 2 between 1 and 3.
        EXPECT_EQ(future.Subscribe([&](const TError&) { runs.push_back(2); }), -1);
        runs.push_back(3);
    });
    promise.Set();
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
}

TEST(TFutureTest, SubscribeUniqueMovesTheResultLast)
{
    auto promise = NewPromise<std::unique_ptr<int>>();
    auto future = promise.ToFuture();
    std::vector<TString> runs;
    // The value type cannot be copied, so taking it out of the state needs the unique subscriber.
    // It is run after the typed list because it empties the result; a typed subscriber run later
    // would fail the check for a moved-out result.
    future.SubscribeUnique([&](TErrorOr<std::unique_ptr<int>>&& result) {
        auto value = std::move(result.Value());
        runs.push_back("unique" + std::to_string(*value));
    });
    // A typed subscriber after the unique one is accepted and runs before it.
    future.Subscribe([&](const TErrorOr<std::unique_ptr<int>>& result) {
        runs.push_back("typed" + std::to_string(*result.Value()));
    });
    promise.Set(std::make_unique<int>(7));
    EXPECT_EQ(runs, (std::vector<TString>{"typed7", "unique7"}));

    // On a set state the unique subscriber runs at once with the moved-out result.
    auto ready = MakeFuture(std::make_unique<int>(8));
    std::unique_ptr<int> taken;
    ready.SubscribeUnique([&](TErrorOr<std::unique_ptr<int>>&& result) { taken = std::move(result.Value()); });
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, 8);

    // The result went to the subscriber above, so both a second move and a plain read are fatal.
    // The two patterns match different checks, one that marks the result as moved out and one that
    // tests the mark.
    EXPECT_DEATH(ready.TryGetUnique(), "ResultMovedOut_");
    EXPECT_DEATH(ready.Get(), "!ResultMovedOut_");

    auto twice = NewPromise<int>();
    twice.ToFuture().SubscribeUnique([](TErrorOr<int>&&) {});
    // There is one slot for a unique subscriber, since a result can be moved out once; a second
    // one is fatal instead of silently replacing the first.
    EXPECT_DEATH(twice.ToFuture().SubscribeUnique([](TErrorOr<int>&&) {}), "!UniqueResultHandler_");

    auto afterTyped = NewPromise<int>();
    afterTyped.ToFuture().Subscribe([](const TErrorOr<int>&) {});
    // The order of subscribing matters: a typed subscriber may follow a unique one, as above, but
    // a unique one is refused once typed subscribers are waiting.
    EXPECT_DEATH(afterTyped.ToFuture().SubscribeUnique([](TErrorOr<int>&&) {}), "ResultHandlers_.IsEmpty()");
}

TEST(TFutureTest, CancelCases)
{
    struct TCase
    {
        TString Name;
        // Registers a cancel handler before any set or cancel, which decides whether a cancelation
        // goes to the producer or becomes the result.
        bool HandlerFirst;
        bool SetFirst;
        bool ExpectAccepted;
    };
    for (const auto& testCase : std::vector<TCase>{
             {"unset, no handler", false, false, true},
             {"unset, handler", true, false, true},
             {"set, handler", true, true, false},
             {"set, no handler", false, true, false},
         }) {
        SCOPED_TRACE(testCase.Name);
        auto promise = NewPromise<int>();
        auto future = promise.ToFuture();
        std::vector<TError> handled;
        // The token tracks the life of the handler: the closure holds a strong reference, so the
        // weak pointer expires once the closure is destroyed.
        auto token = std::make_shared<int>(0);
        std::weak_ptr<int> weakToken = token;
        if (testCase.HandlerFirst) {
            EXPECT_TRUE(promise.OnCanceled([&handled, token](const TError& error) { handled.push_back(error); }));
        }
        // The test gives up its own reference here, leaving the handler, if there is one, as the
        // sole owner. Otherwise the expiry check below could not succeed.
        token.reset();
        if (testCase.SetFirst) {
            promise.Set(1);
            // Cancel handlers go with the result, without running.
            EXPECT_TRUE(weakToken.expired());
        }

        EXPECT_EQ(future.Cancel(TError("stop")), testCase.ExpectAccepted);
        // The second request is refused in each of the four cases: either the result is set, or an
        // earlier cancelation has been accepted. Its error "again" must therefore not turn up in
        // the checks below.
        EXPECT_FALSE(future.Cancel(TError("again")));

        if (testCase.SetFirst) {
            EXPECT_TRUE(handled.empty());
            EXPECT_EQ(future.Get().Value(), 1);
            EXPECT_FALSE(promise.OnCanceled([](const TError&) {}));
            continue;
        }
        EXPECT_TRUE(promise.IsCanceled());

        if (testCase.HandlerFirst) {
            // A late cancel handler learns the accepted cancelation at once.
            TError late;
            // The error kept from the accepted request is replayed to this handler before
            // OnCanceled returns. Returning true means that the handler was taken, not that it is
            // stored for later.
            EXPECT_TRUE(promise.OnCanceled([&](const TError& error) { late = error; }));
            EXPECT_EQ(late.GetMessage(), "stop");

            ASSERT_EQ(handled.size(), 1u);
            EXPECT_EQ(handled[0].GetMessage(), "stop");
            EXPECT_FALSE(future.IsSet());
            // The producer decides; its result reaches the subscribers.
            int seen = 0;
            future.Subscribe([&](const TErrorOr<int>& result) { seen = result.Value(); });
            promise.Set(5);
            EXPECT_EQ(seen, 5);
        } else {
            const auto& result = future.Get();
            EXPECT_EQ(result.GetCode(), EErrorCode::Canceled);
            EXPECT_EQ(result.GetMessage(), "Operation canceled");
            ASSERT_EQ(result.InnerErrors().size(), 1u);
            EXPECT_EQ(result.InnerErrors()[0].GetMessage(), "stop");
            // The cancelation set the result: cancel handlers are refused now.
            EXPECT_FALSE(promise.OnCanceled([](const TError&) {}));
            // Setting a canceled-and-set state is quietly ignored.
            promise.Set(5);
            // TrySet has no special case for cancelation and just reports that a result exists,
            // whereas Set above tolerates the second result because the state was canceled.
            EXPECT_FALSE(promise.TrySet(6));
            EXPECT_EQ(future.Get().GetMessage(), "Operation canceled");
        }
    }
}

TEST(TFutureTest, AbandonmentWatchers)
{
    auto finalizerThread = GetFinalizerThreadId();

    // Each watcher makes the abandoned error arrive eagerly, on the finalizer thread: while
    // that thread is held up, the state stays unset.
    struct TCase
    {
        TString Name;
        // Sets up one watcher before the promise is dropped. A watcher that subscribes stores
        // through the pointer the id of the thread it was called on.
        std::function<void(TPromise<int>&, TFuture<int>&, std::thread::id*)> Watch;
    };
    for (const auto& testCase : std::vector<TCase>{
             {"void subscriber", [](TPromise<int>&, TFuture<int>& future, std::thread::id* deliveredOn) {
                  future.AsVoid().Subscribe([deliveredOn](const TError&) { *deliveredOn = std::this_thread::get_id(); });
              }},
             {"typed subscriber", [](TPromise<int>&, TFuture<int>& future, std::thread::id* deliveredOn) {
                  future.Subscribe([deliveredOn](const TErrorOr<int>&) { *deliveredOn = std::this_thread::get_id(); });
              }},
             {"unique subscriber", [](TPromise<int>&, TFuture<int>& future, std::thread::id* deliveredOn) {
                  future.SubscribeUnique([deliveredOn](TErrorOr<int>&&) { *deliveredOn = std::this_thread::get_id(); });
              }},
             {"cancelation", [](TPromise<int>& promise, TFuture<int>& future, std::thread::id*) {
                  // The empty handler keeps the state unset: without it, Cancel would itself turn
                  // into the result and there would be nothing left to abandon.
                  promise.OnCanceled([](const TError&) {});
                  EXPECT_TRUE(future.Cancel(TError("stop")));
              }},
         }) {
        SCOPED_TRACE(testCase.Name);
        auto promise = NewPromise<int>();
        auto future = promise.ToFuture();
        std::thread::id deliveredOn;
        testCase.Watch(promise, future, &deliveredOn);

        std::promise<void> release;
        // This task blocks the finalizer until `release` is set, so the abandonment posted by the
        // reset below has to queue behind it. That makes the IsSet check certain to see the unset
        // state instead of depending on timing.
        GetFinalizerInvoker()->Invoke([released = release.get_future().share()] { released.wait(); });
        promise.Reset();
        EXPECT_FALSE(future.IsSet());
        release.set_value();

        // The error is read through the void view because the unique subscriber moves the typed
        // result out, after which a typed Get would be fatal. The error part is stored separately
        // and stays readable.
        const auto& error = future.AsVoid().Get();
        EXPECT_EQ(error.GetCode(), EErrorCode::Canceled);
        EXPECT_EQ(error.GetMessage(), "Promise abandoned");
        // Get may return as soon as the error is in place, while the subscriber is still to run.
        // This round trip lets the finalizer finish it before `deliveredOn` is read.
        GetFinalizerThreadId();
        // The cancelation case has no subscriber, so its `deliveredOn` keeps the default id that
        // belongs to no thread.
        if (testCase.Name != "cancelation") {
            EXPECT_EQ(deliveredOn, finalizerThread);
        }
    }

    // Nobody watching: every kind of observation installs the error on its own thread.
    struct TLazyCase
    {
        TString Name;
        // Reads the error in one particular way and returns a copy. Each case gets a fresh state,
        // so the one that moves the result out does not disturb the others.
        std::function<TError(const TFuture<int>&)> Observe;
    };
    for (const auto& testCase : std::vector<TLazyCase>{
             {"TryGet", [](const TFuture<int>& future) { return TError(*future.TryGet()); }},
             {"TryGetUnique", [](const TFuture<int>& future) { return TError(*future.TryGetUnique()); }},
             {"Get", [](const TFuture<int>& future) { return TError(future.Get()); }},
             {"Subscribe", [](const TFuture<int>& future) {
                  TError seen;
                  EXPECT_EQ(future.Subscribe([&](const TErrorOr<int>& result) { seen = result; }), -1);
                  return seen;
              }},
             {"Apply", [](const TFuture<int>& future) {
                  // TryGet is enough here, with no waiting, because the source already counts as
                  // set and Apply therefore completes the returned future before handing it back.
                  return TError(future.Apply([](const int& value) { return value; }).TryGet().value());
              }},
         }) {
        SCOPED_TRACE(testCase.Name);
        auto promise = NewPromise<int>();
        auto future = promise.ToFuture();
        bool handlerRan = false;
        // A registered handler alone does not count as watching; an accepted cancelation does. The
        // reset below therefore leaves the state to be completed lazily, and the handler is not
        // told about it.
        promise.OnCanceled([&](const TError&) { handlerRan = true; });
        promise.Reset();
        EXPECT_TRUE(future.IsSet());
        EXPECT_TRUE(future.Wait(TDuration::Zero()));
        EXPECT_FALSE(future.Cancel(TError("late")));
        auto error = testCase.Observe(future);
        EXPECT_EQ(error.GetCode(), EErrorCode::Canceled);
        EXPECT_EQ(error.GetMessage(), "Promise abandoned");
        EXPECT_FALSE(handlerRan);
    }
}

TEST(TFutureTest, DroppingFuturesCancelsNothingAndReleasesTheValue)
{
    auto promise = NewPromise<std::shared_ptr<int>>();
    bool canceled = false;
    promise.OnCanceled([&](const TError&) { canceled = true; });
    // The temporary future dies at the end of this line, leaving a promise and a cancelable on the
    // state.
    auto cancelable = promise.ToFuture().AsCancelable();

    // Every future gone: the producer is not told and sets as usual.
    promise.Set(std::make_shared<int>(1));
    EXPECT_FALSE(canceled);

    auto future = promise.ToFuture();
    // A weak pointer observes the value without owning it, so the later checks show when the state
    // lets go of it.
    std::weak_ptr<int> value = future.Get().Value();
    EXPECT_FALSE(value.expired());
    promise.Reset();
    EXPECT_FALSE(value.expired());
    // The last future takes the value with it, while the cancelable keeps the state.
    future.Reset();
    EXPECT_TRUE(value.expired());
    // The cancelable still points to a live state, but with the futures and promises gone there is
    // nobody to cancel for, so the request is refused without running the handler.
    EXPECT_FALSE(cancelable.Cancel(TError("late")));
    EXPECT_FALSE(canceled);

    // The same for an unset state whose promise is gone: nothing is left to cancel.
    auto unset = NewPromise<int>();
    auto unsetCancelable = unset.ToFuture().AsCancelable();
    unset.Reset();
    EXPECT_FALSE(unsetCancelable.Cancel(TError("late")));
}

TEST(TFutureTest, SetterKeepsTheStateWhileSubscribersDropEverything)
{
    // A subscriber destroys the object owning the promise and the last future while
    // the promise is still inside Set.
    struct TOwner
    {
        // The promise must be declared before the future, since members are initialised in
        // declaration order and the future is made from the promise.
        TPromise<int> Promise = NewPromise<int>();
        TFuture<int> Future = Promise.ToFuture();
    };
    for (int round = 0; round < 20; ++round) {
        auto* owner = new TOwner();
        int seen = 0;
        // Void subscribers run first: the typed ones still run after the handles are gone.
        owner->Future.AsVoid().Subscribe([&owner](const TError&) {
            // This destroys the promise handle whose Set is running and the last future. The state
            // survives because the setter took a future reference of its own first; without it,
            // the state would be freed while its subscribers were being run.
            delete owner;
            owner = nullptr;
        });
        owner->Future.Subscribe([&seen](const TErrorOr<int>& result) { seen = result.Value(); });
        owner->Promise.Set(round);
        EXPECT_EQ(seen, round);
        EXPECT_EQ(owner, nullptr);
    }

    // A woken waiter drops its future at once while the setter still notifies.
    for (int round = 0; round < 50; ++round) {
        auto promise = NewPromise<int>();
        auto future = promise.ToFuture();
        // Both handles are moved into their threads, so the test keeps no reference that would
        // hide a state freed too early. The waiter may drop its future while the setter is still
        // notifying through the event inside that state.
        std::thread waiter([future = std::move(future)]() mutable {
            EXPECT_EQ(future.Get().Value(), 3);
            future.Reset();
        });
        // The delay grows from 0 to 490 microseconds over the rounds, shifting the set relative to
        // the moment the waiter blocks.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
        std::thread setter([promise = std::move(promise)]() mutable {
            promise.Set(3);
            promise.Reset();
        });
        waiter.join();
        setter.join();
    }
}

TEST(TFutureTest, WellKnownStatesAreShared)
{
    struct TCase
    {
        TString Name;
        TFuture<void> Future;
        std::optional<bool> Value;
    };
    for (const auto& testCase : std::vector<TCase>{
             {"void", VoidFuture, std::nullopt},
             {"true", TrueFuture.AsVoid(), true},
             {"false", FalseFuture.AsVoid(), false},
         }) {
        SCOPED_TRACE(testCase.Name);
        // Copies and their destruction count nothing; the state must survive them all.
        for (int index = 0; index < 100; ++index) {
            auto copy = testCase.Future;
            // Copying touches the future count and AsCancelable the cancelable count, so both have
            // to be left alone by a well-known state. An ordinary state would be destroyed if its
            // counts ran down to zero.
            auto cancelable = copy.AsCancelable();
            EXPECT_FALSE(cancelable.Cancel(TError("stop")));
        }
        EXPECT_TRUE(testCase.Future.IsSet());
        EXPECT_FALSE(testCase.Future.Cancel(TError("stop")));
        bool ran = false;
        // The error part of a well-known true or false is OK as well, so the same check fits the
        // three futures.
        EXPECT_EQ(testCase.Future.Subscribe([&](const TError& error) { ran = error.IsOK(); }), -1);
        EXPECT_TRUE(ran);
    }
    bool value = false;
    TrueFuture.Subscribe([&](const TErrorOr<bool>& result) { value = result.Value(); });
    EXPECT_TRUE(value);
    EXPECT_FALSE(FalseFuture.Apply([](const bool& v) { return v; }).Get().Value());
}

TEST(TFutureTest, ReadyFuturesAndVoidViews)
{
    // The argument derives from TError, so the value overload of MakeFuture steps aside and this
    // becomes a failed TFuture<int>, not a future whose value is an error.
    auto ready = MakeFuture(TErrorOr<int>(TError("failed")));
    EXPECT_TRUE(ready.IsSet());
    EXPECT_FALSE(ready.Cancel(TError("stop")));
    EXPECT_EQ(ready.AsVoid().Get().GetMessage(), "failed");

    // A void view shares the state: it sees the error part and cancels the same state.
    auto promise = NewPromise<int>();
    auto voidView = promise.ToFuture().AsVoid();
    // Canceling through the void view has to fill the typed result as well, because a typed Get
    // fails its check when the error part alone is there.
    EXPECT_TRUE(voidView.Cancel(TError("stop")));
    EXPECT_EQ(promise.ToFuture().Get().GetMessage(), "Operation canceled");

    auto valued = NewPromise<int>();
    // The starting value is a failure on purpose: it turns OK only if the subscriber runs, so a
    // lost callback cannot pass for success.
    TError seen("not run");
    valued.ToFuture().AsVoid().Subscribe([&](const TError& error) { seen = error; });
    valued.Set(4);
    EXPECT_TRUE(seen.IsOK());
}

TEST(TFutureTest, ApplyVariants)
{
    // Cancelation of the returned future reaches the source with the same error.
    auto source = NewPromise<int>();
    TError sourceCancel;
    source.OnCanceled([&](const TError& error) { sourceCancel = error; });
    auto applied = source.ToFuture().Apply([](const int& value) { return value; });
    // The source has a handler, so the cancelation reaches its producer and leaves both futures
    // unset. The producer then answers with "gave up", and that answer, not "enough", becomes the
    // final result.
    EXPECT_TRUE(applied.Cancel(TError("enough")));
    EXPECT_EQ(sourceCancel.GetMessage(), "enough");
    source.Set(TError("gave up"));
    EXPECT_EQ(applied.Get().GetMessage(), "gave up");

    // Errors pass through a value callback untouched, attributes included.
    auto failing = NewPromise<void>();
    bool ran = false;
    auto passed = failing.ToFuture().Apply([&] { ran = true; });
    auto sourceError = TError(EErrorCode::Timeout, "slow") << TErrorAttribute("key", "value");
    failing.Set(sourceError);
    EXPECT_FALSE(ran);
    EXPECT_EQ(passed.Get().GetCode(), EErrorCode::Timeout);
    // Comparing the printed forms covers the message and attributes together, beyond the code
    // checked above.
    EXPECT_EQ(ToString(passed.Get()), ToString(sourceError));

    // A fiber's cancelation leaving the callback means nobody computes the result.
    auto fiberCanceled = VoidFuture.Apply([]() -> int { throw NConcurrency::TFiberCanceledException(); });
    EXPECT_EQ(fiberCanceled.Get().GetMessage(), "Promise abandoned");
    // An ordinary exception becomes an error carrying its text, in contrast to the fiber's
    // cancelation above, which sets nothing and leaves the returned promise to be abandoned.
    auto stdThrown = VoidFuture.Apply([] { throw std::runtime_error("oops"); });
    EXPECT_EQ(stdThrown.Get().GetMessage(), "oops");

    // ApplyUnique moves the value out of the source.
    auto movable = NewPromise<std::unique_ptr<int>>();
    // The value reaches the callback as an rvalue, so a type that cannot be copied can be
    // consumed: 41 is read and 42 comes back, while the source is left without its result.
    auto unwrapped = movable.ToFuture().ApplyUnique([](std::unique_ptr<int>&& value) { return *value + 1; });
    movable.Set(std::make_unique<int>(41));
    EXPECT_EQ(unwrapped.Get().Value(), 42);

    // A future-returning callback makes the result follow that future.
    auto inner = NewPromise<int>();
    auto outer = VoidFuture.Apply([inner] { return inner.ToFuture(); });
    // The callback has already run, since VoidFuture is set, but what it returned is still unset;
    // `outer` is a future of int that waits for `inner`.
    EXPECT_FALSE(outer.IsSet());
    inner.Set(9);
    EXPECT_EQ(outer.Get().Value(), 9);
}

TEST(TFutureTest, FatalChecks)
{
    // An empty handle has no state to ask, so its methods stop at the check of `Impl_` instead of
    // following a null pointer.
    EXPECT_DEATH(TFuture<int>().IsSet(), "Impl_");
    EXPECT_DEATH(TPromise<int>().Set(1), "this->Impl_");

    TIntCallbackList list;
    EXPECT_DEATH(list.Add(TCallback<void(int)>()), "callback");
    NThreading::TSpinLock lock;
    // The cookie lies in the list's range and stands for slot 6, which an empty list does not
    // have, so it is a fatal misuse and not a quiet false. The parentheses in the pattern are
    // escaped because it is a regular expression.
    EXPECT_DEATH(
        {
            TGuard<NThreading::TSpinLock> guard(lock);
            list.TryRemove(1073741830, &guard);
        },
        "cookie >= 0 && cookie < static_cast<int>\\(Callbacks_.size\\(\\)\\)");
}

////////////////////////////////////////////////////////////////////////////////

// Producers race to set, cancelers race to cancel, subscribers come and go and waiters
// block, all on one state; every subscriber must run exactly once with the final result.
TEST(TFutureTest, ConcurrentStress)
{
    constexpr int Rounds = 150;
    constexpr int Producers = 3;
    constexpr int Consumers = 4;

    for (int round = 0; round < Rounds; ++round) {
        auto promise = NewPromise<int>();
        auto future = promise.ToFuture();
        bool withCancelHandler = round % 3 == 0;
        // Rounds such as 1, 11 and 16 abandon the promise; 6 and 21 also fit the second test but
        // get a cancel handler instead. The two must not mix, because that handler holds a copy of
        // the promise and would keep it from being abandoned.
        bool abandon = !withCancelHandler && round % 5 == 1;
        if (withCancelHandler) {
            promise.OnCanceled([promise](const TError& error) {
                // The handler races with the producers, so it uses TrySet: a producer may set its
                // value between the accepted cancelation and this call.
                promise.TrySet(TErrorOr<int>(error));
            });
        }

        std::atomic<bool> start = false;
        std::atomic<int> setWinners = 0;
        std::atomic<int> acceptedCancels = 0;
        std::vector<std::atomic<int>> runs(Consumers);
        std::vector<std::atomic<bool>> removed(Consumers);
        // Slot `index` is written by that consumer's subscriber alone, so the vector needs no lock
        // as long as its size stays fixed.
        std::vector<TErrorOr<int>> seen(Consumers);

        std::vector<std::thread> threads;
        for (int index = 0; index < Producers; ++index) {
            // When abandoning, the first producer holds the only promise and drops it.
            TPromise<int> own = !abandon || index == 0 ? promise : TPromise<int>();
            threads.emplace_back([&, index, own = std::move(own)]() mutable {
                // Spinning on the flag holds the threads back until they have all been created, so
                // that they hit the state as close together as possible.
                while (!start) { }
                if (abandon) {
                    // In the other producers the handle is empty and Reset does nothing, so the
                    // abandonment comes from producer 0.
                    own.Reset();
                } else if (own.TrySet(index)) {
                    ++setWinners;
                }
            });
        }
        for (int index = 0; index < Consumers; ++index) {
            threads.emplace_back([&, index, future] {
                while (!start) { }
                int cookie = future.Subscribe([&, index](const TErrorOr<int>& result) {
                    seen[index] = result;
                    ++runs[index];
                });
                // With four consumers, each action is taken by one of them: canceling,
                // unsubscribing, a short wait and a full wait.
                switch (index % 4) {
                    case 0:
                        if (future.Cancel(TError("stop"))) {
                            ++acceptedCancels;
                        }
                        break;
                    case 1:
                        // A cookie of -1 means that the callback has already run. Unsubscribe may
                        // also fail because the result came first, and then the callback still
                        // counts as due, so `removed` is marked only on success.
                        if (cookie != -1 && future.Unsubscribe(cookie)) {
                            removed[index] = true;
                        }
                        break;
                    case 2:
                        // Either answer is fine here; the point is to have a waiter that may give
                        // up while others set the result.
                        future.Wait(TDuration::MilliSeconds(1));
                        break;
                    default:
                        future.Get();
                        break;
                }
            });
        }
        if (abandon) {
            // The test's own promise has to go before the start, otherwise dropping the one held
            // by producer 0 would not be the last drop.
            promise.Reset();
        }
        start = true;
        for (auto& thread : threads) {
            thread.join();
        }

        const auto& result = future.Get();
        EXPECT_LE(setWinners.load(), 1);
        EXPECT_LE(acceptedCancels.load(), 1);
        // Both counters can be one: with a cancel handler, a cancelation may be accepted and a
        // producer still beat the handler to the set. The value is therefore checked only in
        // rounds without an accepted cancelation.
        if (setWinners == 1 && acceptedCancels == 0) {
            EXPECT_TRUE(result.IsOK());
        }
        if (abandon) {
            EXPECT_FALSE(result.IsOK());
        }
        // An accepted cancelation in an abandoned round sets "Operation canceled" itself, so the
        // message is certain only without one.
        if (abandon && acceptedCancels == 0) {
            EXPECT_EQ(result.GetMessage(), "Promise abandoned");
        }
        // A subscriber may only be still pending when the abandoned error has not
        // reached it yet; wait for the finalizer to deliver it.
        GetFinalizerThreadId();
        for (int index = 0; index < Consumers; ++index) {
            if (removed[index]) {
                EXPECT_EQ(runs[index], 0);
                continue;
            }
            EXPECT_EQ(runs[index], 1) << "round " << round << " consumer " << index;
            // The comparison is skipped for a subscriber that did not run, whose `seen` still
            // holds a default result and would just add a misleading second failure.
            if (runs[index] == 1) {
                EXPECT_EQ(seen[index].IsOK(), result.IsOK());
                EXPECT_EQ(seen[index].GetMessage(), result.GetMessage());
            }
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR

namespace NZR {
namespace {

TEST(TFutureCombinerTest, AllSucceeded)
{
    // With no inputs there is no callback to complete the result, so the combiner has to deliver
    // the empty vector by itself; otherwise Get would block.
    auto empty = AllSucceeded(std::vector<TFuture<int>>{});
    EXPECT_TRUE(empty.Get().Value().empty());

    std::vector<TPromise<int>> promises{NewPromise<int>(), NewPromise<int>(), NewPromise<int>()};
    std::vector<TFuture<int>> futures;
    for (const auto& promise : promises) {
        futures.push_back(promise.ToFuture());
    }
    auto all = AllSucceeded(futures);
    // The inputs are set in the order 2, 0, 1, yet the values must come out as 1, 2, 3: a value's
    // place follows from its input's position, not from its arrival.
    promises[2].Set(3);
    promises[0].Set(1);
    EXPECT_FALSE(all.IsSet());
    promises[1].Set(2);
    EXPECT_EQ(all.Get().Value(), (std::vector<int>{1, 2, 3}));

    // The first failure decides and cancels the other inputs with the shortcut error.
    auto first = NewPromise<int>();
    auto second = NewPromise<int>();
    TError seen;
    // The handler makes the cancelation visible and keeps `second` unset, so the combined future
    // has to fail without waiting for it.
    second.OnCanceled([&](const TError& error) { seen = error; });
    auto failed = AllSucceeded(std::vector<TFuture<int>>{first.ToFuture(), second.ToFuture()});
    first.Set(TError("broken"));
    EXPECT_EQ(failed.Get().GetMessage(), "broken");
    EXPECT_EQ(seen.GetCode(), EErrorCode::FutureCombinerShortcut);
    EXPECT_EQ(seen.GetMessage(), "All-of combiner shortcut: some response failed");
    ASSERT_EQ(seen.InnerErrors().size(), 1u);

    // Canceling the combined future reaches the inputs.
    auto input = NewPromise<int>();
    TError inputCancel;
    input.OnCanceled([&](const TError& error) { inputCancel = error; });
    auto combined = AllSucceeded(std::vector<TFuture<int>>{input.ToFuture()});
    EXPECT_TRUE(combined.Cancel(TError("enough")));
    EXPECT_EQ(inputCancel.GetMessage(), "enough");
}

TEST(TFutureCombinerTest, FailureCancelsEveryInputOnceInOrder)
{
    std::vector<TPromise<int>> promises{NewPromise<int>(), NewPromise<int>(), NewPromise<int>()};
    // A plain vector is enough, because the failing Set below runs the combiner and the cancel
    // handlers on this same thread.
    std::vector<std::pair<int, TError>> cancels;
    std::vector<TFuture<int>> futures;
    for (int index = 0; index < 3; ++index) {
        promises[index].OnCanceled([&cancels, index](const TError& error) { cancels.emplace_back(index, error); });
        futures.push_back(promises[index].ToFuture());
    }
    auto all = AllSucceeded(futures);
    promises[1].Set(TError("second failed"));
    EXPECT_EQ(all.Get().GetMessage(), "second failed");

    // The failed input ignores the cancelation; the others learn it, in input order.
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].first, 0);
    EXPECT_EQ(cancels[1].first, 2);
    for (const auto& [index, error] : cancels) {
        EXPECT_EQ(error.GetCode(), EErrorCode::FutureCombinerShortcut);
        ASSERT_EQ(error.InnerErrors().size(), 1u);
        EXPECT_EQ(error.InnerErrors()[0].GetMessage(), "second failed");
    }

    // A later failure changes nothing and cancels nothing more.
    promises[0].Set(TError("first failed"));
    // Inputs 0 and 2 were canceled but not set, so these are normal first sets; the combiner has
    // to absorb them without touching its finished result.
    promises[2].Set(3);
    EXPECT_EQ(cancels.size(), 2u);
    EXPECT_EQ(all.Get().GetMessage(), "second failed");

    // A single failing input is not canceled.
    auto single = NewPromise<int>();
    bool singleCanceled = false;
    single.OnCanceled([&](const TError&) { singleCanceled = true; });
    auto one = AllSucceeded(std::vector<TFuture<int>>{single.ToFuture()});
    single.Set(TError("alone"));
    EXPECT_EQ(one.Get().GetMessage(), "alone");
    // The input already has its result when the combiner reacts, and a set state refuses
    // cancelation and has dropped its handlers.
    EXPECT_FALSE(singleCanceled);

    // Canceling the combined future cancels each input once.
    std::vector<TPromise<int>> inputs{NewPromise<int>(), NewPromise<int>()};
    std::vector<int> inputCancels(2);
    for (int index = 0; index < 2; ++index) {
        inputs[index].OnCanceled([&inputCancels, index](const TError&) { ++inputCancels[index]; });
    }
    auto combined = AllSucceeded(std::vector<TFuture<int>>{inputs[0].ToFuture(), inputs[1].ToFuture()});
    EXPECT_TRUE(combined.Cancel(TError("enough")));
    // The handlers only count and set nothing, so the combined future is still unset here. The
    // second request is refused because the first was accepted, and so it does not reach the
    // inputs again.
    EXPECT_FALSE(combined.Cancel(TError("again")));
    EXPECT_EQ(inputCancels, (std::vector<int>{1, 1}));
}

TEST(TFutureCombinerTest, BoolValuesFromManyThreads)
{
    // Bool is the delicate value type: std::vector<bool> packs neighbouring values into shared
    // words, so threads storing different elements directly would race and lose values.
    constexpr int Inputs = 64;
    for (int round = 0; round < 10; ++round) {
        std::vector<TPromise<bool>> promises;
        std::vector<TFuture<bool>> futures;
        for (int index = 0; index < Inputs; ++index) {
            promises.push_back(NewPromise<bool>());
            futures.push_back(promises.back().ToFuture());
        }
        auto all = AllSucceeded(futures);
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread) {
            threads.emplace_back([&, thread] {
                // The stride of 4 hands neighbouring inputs to different threads: thread 0 sets 0,
                // 4, 8 and thread 1 sets 1, 5, 9, which brings concurrent stores next to each
                // other.
                for (int index = thread; index < Inputs; index += 4) {
                    promises[index].Set(index % 3 == 0);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const auto& values = all.Get().Value();
        // The size is asserted first so that a short vector ends the test here instead of being
        // read past its end.
        ASSERT_EQ(values.size(), static_cast<size_t>(Inputs));
        for (int index = 0; index < Inputs; ++index) {
            EXPECT_EQ(values[index], index % 3 == 0) << index;
        }
    }
}

} // namespace
} // namespace NZR
