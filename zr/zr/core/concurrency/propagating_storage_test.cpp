/*
 * Checks that the trace context and propagating storage current when a callback is bound travel
 * with it to another thread. The tests bind work under one pair of guards, hand it to an action
 * queue under another pair, and compare what the work reports with what was current at binding.
 * Work bound without propagation serves as the counterpart, showing whether a hand-over wrapper
 * leaks its caller's state. The last test has a fiber wait on a future set from a second queue and
 * checks the storage on both sides of the wait.
 */
#include <zr/zr/core/concurrency/propagating_storage.h>

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/actions/invoker.h>
#include <zr/zr/core/concurrency/action_queue.h>
#include <zr/zr/core/concurrency/scheduler_api.h>
#include <zr/zr/core/concurrency/serialized_invoker.h>
#include <zr/zr/core/tracing/trace_context.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

using NTracing::GetCurrentTraceContext;
using NTracing::TTraceContext;
using NTracing::TTraceContextPtr;
using NTracing::TTraceContextSwitchGuard;

struct TSeen
{
    // A bare pointer is enough, as it is only compared; the tests' own references keep the
    // contexts alive until then.
    TTraceContext* TraceContext = nullptr;
    TPropagatingStorage Storage;
};

// Work handed over on one thread and run by a queue's thread sees what the work's own
// bind state captured, whatever the code that handed it over had current.
TEST(TPropagationThroughInvokersTest, WorkSeesItsOwnCapturedState)
{
    auto queue = New<TActionQueue>("Propagation");
    auto invoker = queue->GetInvoker();

    using THandOver = std::function<void(const IInvokerPtr&, TExtendedCallback<void()>)>;
    struct TCase
    {
        const char* Name;
        // Runs on the test's thread while the caller's state is current, and must get the work to
        // the given invoker.
        THandOver HandOver;
    };
    std::vector<TCase> cases = {
        {"Invoke", [](const IInvokerPtr& invoker, TExtendedCallback<void()> work) {
             invoker->Invoke(std::move(work));
         }},
        {"Via", [](const IInvokerPtr& invoker, TExtendedCallback<void()> work) {
             work.Via(invoker)();
         }},
        {"GuardedInvoke", [](const IInvokerPtr& invoker, TExtendedCallback<void()> work) {
             // The queue is shut down only after the loop, so a drop here is a test failure.
             GuardedInvoke(invoker, std::move(work), Bind([] { ADD_FAILURE() << "Dropped"; }));
         }},
        {"SerializedInvoker", [](const IInvokerPtr& invoker, TExtendedCallback<void()> work) {
             // The serialized invoker is a temporary and this reference to it ends with the
             // statement; the work must run all the same.
             CreateSerializedInvoker(invoker)->Invoke(std::move(work));
         }},
    };

    auto workContext = TTraceContext::NewRoot("Work");
    auto workStorage = TPropagatingStorage::Create();
    auto callerContext = TTraceContext::NewRoot("Caller");
    auto callerStorage = TPropagatingStorage::Create();

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        // A promise can be set only once, so each case needs its own.
        std::promise<TSeen> seen;
        TExtendedCallback<void()> work;
        {
            TTraceContextSwitchGuard contextGuard(workContext);
            TPropagatingStorageGuard storageGuard(workStorage);
            // Bind takes its snapshot here, while the work's guards are in force; they are gone by
            // the time the callback runs.
            work = Bind([&seen] {
                seen.set_value({GetCurrentTraceContext(), GetCurrentPropagatingStorage()});
            });
        }
        {
            // A different state is made current for the hand-over, so that a capture made at this
            // point instead of at Bind would show up as a mismatch.
            TTraceContextSwitchGuard contextGuard(callerContext);
            TPropagatingStorageGuard storageGuard(callerStorage);
            testCase.HandOver(invoker, std::move(work));
        }
        // Blocks until the queue's thread has reported, so the next case starts after this one's
        // work has run.
        auto result = seen.get_future().get();
        EXPECT_EQ(result.TraceContext, workContext.Get());
        EXPECT_EQ(result.Storage, workStorage);
    }
    queue->Shutdown();
}

// The hand-over wrappers of Via and GuardedInvoke capture nothing of their caller: work
// bound without propagation runs in the queue thread's own (empty) state.
TEST(TPropagationThroughInvokersTest, WrappersCaptureNothingOfTheCaller)
{
    auto queue = New<TActionQueue>("NoPropagation");
    auto invoker = queue->GetInvoker();
    auto callerContext = TTraceContext::NewRoot("Caller");
    auto callerStorage = TPropagatingStorage::Create();

    for (bool guarded : {false, true}) {
        SCOPED_TRACE(guarded ? "GuardedInvoke" : "Via");
        std::promise<TSeen> seen;
        // Without propagation the work installs no state of its own and reports whatever surrounds
        // it on the queue's thread.
        auto work = Bind</*Propagate*/ false>([&seen] {
            seen.set_value({GetCurrentTraceContext(), GetCurrentPropagatingStorage()});
        });
        {
            TTraceContextSwitchGuard contextGuard(callerContext);
            TPropagatingStorageGuard storageGuard(callerStorage);
            // Wrappers are both created and called under the caller's guards. Had one captured
            // that state, it would install it around the work, which would then report the
            // caller's context and storage instead of null ones.
            if (guarded) {
                GuardedInvoke(invoker, work, Bind([] {}));
            } else {
                work.Via(invoker)();
            }
        }
        auto result = seen.get_future().get();
        EXPECT_EQ(result.TraceContext, nullptr);
        EXPECT_TRUE(result.Storage.IsNull());
    }
    queue->Shutdown();
}

// A fiber that waits keeps the storage its callback installed, whichever thread sets the
// awaited future and whatever that thread has current.
TEST(TPropagationThroughInvokersTest, StorageSurvivesAWait)
{
    auto queue = New<TActionQueue>("Waiter");
    auto setterQueue = New<TActionQueue>("Setter");
    auto workStorage = TPropagatingStorage::Create();
    auto setterStorage = TPropagatingStorage::Create();

    auto promise = NewPromise<void>();
    TExtendedCallback<bool()> work;
    {
        TPropagatingStorageGuard storageGuard(workStorage);
        // Capturing the locals by reference works because the test blocks on the result below
        // before leaving their scope.
        work = Bind([&] {
            auto before = GetCurrentPropagatingStorage();
            setterQueue->GetInvoker()->Invoke(Bind([&] {
                // This inner Bind propagates too and brings workStorage along, so another storage
                // has to be installed explicitly for Set to happen under a foreign one.
                TPropagatingStorageGuard setterGuard(setterStorage);
                promise.Set();
            }));
            WaitFor(promise.ToFuture()).ThrowOnError();
            // The first comparison shows that the callback started with its captured storage, the
            // second that the storage is still current after the wait.
            return before == workStorage && GetCurrentPropagatingStorage() == workStorage;
        });
    }
    auto result = work.AsyncVia(queue->GetInvoker())().Get();
    // An error, such as one thrown by ThrowOnError inside the work, arrives in the result, so it
    // is checked before the value is read.
    ASSERT_TRUE(result.IsOK()) << ToString(result);
    EXPECT_TRUE(result.Value());
    queue->Shutdown();
    setterQueue->Shutdown();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
