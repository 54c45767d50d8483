#include <zr/zr/core/concurrency/invoker_queue.h>
#include <zr/zr/core/logging/log_manager_test_helpers.h>

#include <library/cpp/zr/misc/finally.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

template <class TQueueImpl>
class TInvokerQueueTest
    : public testing::Test
{ };

using TQueueImpls = testing::Types<TMpscQueueImpl, TMpmcQueueImpl>;
TYPED_TEST_SUITE(TInvokerQueueTest, TQueueImpls);

TYPED_TEST(TInvokerQueueTest, ActionsAreTakenInOrderAndAccounted)
{
    auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
    auto token = queue->MakeConsumerToken();
    TEnqueuedAction slot;

    // Nothing queued: nothing taken, the slot stays empty.
    EXPECT_FALSE(queue->BeginExecute(&slot, &token));
    EXPECT_TRUE(slot.Finished);
    queue->EndExecute(&slot);

    std::vector<int> order;
    for (int index = 0; index < 5; ++index) {
        queue->Invoke([&order, index] { order.push_back(index); });
    }
    EXPECT_EQ(queue->GetSize(), 5);

    for (int index = 0; index < 5; ++index) {
        auto callback = queue->BeginExecute(&slot, &token);
        ASSERT_TRUE(callback);
        EXPECT_FALSE(slot.Finished);
        EXPECT_EQ(GetCurrentInvoker(), IInvokerPtr(queue)) << "the queue is current while its action runs";
        callback();
        EXPECT_EQ(queue->GetSize(), 5 - index) << "a running action still counts";
        queue->EndExecute(&slot);
        queue->EndExecute(&slot);
        EXPECT_EQ(queue->GetSize(), 4 - index) << "closing twice counts once";
        EXPECT_NE(GetCurrentInvoker(), IInvokerPtr(queue));
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TYPED_TEST(TInvokerQueueTest, ShutDownQueueDropsIncomingActions)
{
    auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
    queue->Shutdown();
    bool ran = false;
    queue->Invoke([&] { ran = true; });
    EXPECT_EQ(queue->GetSize(), 0);
    TEnqueuedAction slot;
    EXPECT_FALSE(queue->BeginExecute(&slot));
    EXPECT_FALSE(ran);
}

// Once Shutdown has returned, an action handed over never reaches a consumer, not even one
// that keeps asking for work all the while.
TYPED_TEST(TInvokerQueueTest, ActionsAfterShutdownNeverReachARunningConsumer)
{
    auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
    std::atomic<bool> stop = false;
    std::atomic<int> taken = 0;
    std::thread consumer([&] {
        auto token = queue->MakeConsumerToken();
        TEnqueuedAction slot;
        while (!stop.load()) {
            if (auto callback = queue->BeginExecute(&slot, &token)) {
                ++taken;
                callback();
            }
            queue->EndExecute(&slot);
        }
    });
    queue->Shutdown();
    std::atomic<int> ran = 0;
    int kept = 0;
    for (int index = 0; index < 20000; ++index) {
        auto owned = std::make_shared<int>(index);
        queue->Invoke([&ran, owned] { ++ran; });
        kept += owned.use_count() > 1;
    }
    stop = true;
    consumer.join();
    EXPECT_EQ(kept, 0);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(queue->GetSize(), 0);
}

// A drain drops only what is still queued: the action a consumer has taken counts until
// its EndExecute, even when that comes after the drain.
TYPED_TEST(TInvokerQueueTest, DrainsKeepTheRunningActionCounted)
{
    for (bool consumerDrain : {false, true}) {
        auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
        int runs = 0;
        queue->Invoke([&] { ++runs; });
        TEnqueuedAction slot;
        auto callback = queue->BeginExecute(&slot);
        ASSERT_TRUE(callback);
        for (int index = 0; index < 2; ++index) {
            queue->Invoke([&] { ++runs; });
        }
        queue->Shutdown();
        if (consumerDrain) {
            queue->DrainConsumer();
        } else {
            queue->DrainProducer();
        }
        EXPECT_EQ(queue->GetSize(), 1) << "consumerDrain=" << consumerDrain;
        callback();
        queue->EndExecute(&slot);
        EXPECT_EQ(queue->GetSize(), 0) << "consumerDrain=" << consumerDrain;
        EXPECT_EQ(runs, 1) << "consumerDrain=" << consumerDrain;
    }
}

// An action handed over after Shutdown is dropped on its own: what was accepted before
// stays queued, so a consumer that goes on gracefully runs all of it, while one that stops
// at once leaves it to DrainConsumer, which destroys it unrun.
TYPED_TEST(TInvokerQueueTest, LateActionIsDroppedOnItsOwn)
{
    for (bool graceful : {true, false}) {
        for (bool late : {false, true}) {
            SCOPED_TRACE(testing::Message() << "graceful=" << graceful << " late=" << late);
            auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
            auto token = queue->MakeConsumerToken();
            auto accepted = std::make_shared<int>(0);
            int runs = 0;
            TEnqueuedAction slot;
            // The consumer holds the first action; the ten after it wait on the producer side.
            queue->Invoke([&runs, accepted] { ++runs; });
            auto first = queue->BeginExecute(&slot, &token);
            ASSERT_TRUE(first);
            for (int index = 0; index < 10; ++index) {
                queue->Invoke([&runs, accepted] { ++runs; });
            }
            queue->Shutdown();
            if (late) {
                auto lateToken = std::make_shared<int>(0);
                queue->Invoke([&runs, lateToken] { runs += 100; });
                EXPECT_EQ(lateToken.use_count(), 1) << "the late action is dropped at once";
            }
            EXPECT_EQ(queue->GetSize(), 11);

            first();
            first.Reset();
            queue->EndExecute(&slot);
            if (graceful) {
                while (auto callback = queue->BeginExecute(&slot, &token)) {
                    callback();
                    queue->EndExecute(&slot);
                }
            }
            queue->DrainConsumer();
            EXPECT_EQ(runs, graceful ? 11 : 1);
            EXPECT_EQ(accepted.use_count(), 1) << "nothing is left queued";
            EXPECT_EQ(queue->GetSize(), 0);
        }
    }
}

// Set by the test below while it holds a producer inside Invoke; other threads' Invoke
// calls read them too.
std::atomic<const void*> HeldQueue;
std::atomic<NThreading::TEvent*> HeldInvokeEntered;
std::atomic<NThreading::TEvent*> HeldInvokeRelease;

// An Invoke that found the queue running while Shutdown came has its action accepted: it
// stays queued with what came before, for the consumer, unless the final drain has
// already run, in which case Invoke drops what is queued before it returns.
TYPED_TEST(TInvokerQueueTest, ActionRacingWithShutdownStaysUnlessTheDrainHasRun)
{
    for (bool drainedFirst : {false, true}) {
        SCOPED_TRACE(testing::Message() << "drainedFirst=" << drainedFirst);
        auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
        std::atomic<int> runs = 0;
        auto earlierToken = std::make_shared<int>(0);
        queue->Invoke([&runs, earlierToken] { ++runs; });

        NThreading::TEvent entered;
        NThreading::TEvent release;
        HeldQueue = queue.Get();
        HeldInvokeEntered = &entered;
        HeldInvokeRelease = &release;
        NTesting::InvokerQueueEnqueueHook = [](const void* queue) {
            if (queue == HeldQueue) {
                HeldInvokeEntered.load()->NotifyAll();
                HeldInvokeRelease.load()->Wait();
            }
        };
        auto racingToken = std::make_shared<int>(0);
        std::thread producer([&] {
            queue->Invoke([&runs, racingToken] { ++runs; });
        });
        auto joinProducer = Finally([&] {
            release.NotifyAll();
            producer.join();
            NTesting::InvokerQueueEnqueueHook = nullptr;
        });
        ASSERT_TRUE(entered.Wait(TDuration::Seconds(30).ToDeadLine()));

        queue->Shutdown();
        if (drainedFirst) {
            queue->DrainConsumer();
        }
        release.NotifyAll();
        producer.join();
        joinProducer.Release();
        NTesting::InvokerQueueEnqueueHook = nullptr;

        if (drainedFirst) {
            EXPECT_EQ(racingToken.use_count(), 1) << "left queued after the drain";
            EXPECT_EQ(queue->GetSize(), 0);
        } else {
            EXPECT_EQ(queue->GetSize(), 2);
            TEnqueuedAction slot;
            while (auto callback = queue->BeginExecute(&slot)) {
                callback();
                queue->EndExecute(&slot);
            }
            EXPECT_EQ(runs, 2);
        }
        EXPECT_EQ(earlierToken.use_count(), 1);
    }
}

// Shutdown while producers keep handing over actions, a consumer going on gracefully and
// then the final drain: every action whose Invoke returned before Shutdown began runs, and
// once the producers are done no action is left queued, whichever way it met Shutdown
// (before it, racing with it, after it, or after the drain).
TYPED_TEST(TInvokerQueueTest, ShutdownAmidProducersRunsWhatItAcceptedAndLeavesNothing)
{
    constexpr int Rounds = 50;
    constexpr int Producers = 4;
    constexpr int PerProducer = 3000;
    struct TRecord
    {
        std::atomic<bool> Ran = false;
        bool MustRun = false;
    };
    for (int round = 0; round < Rounds; ++round) {
        auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
        // Read and written by both sides: when a producer's look comes first, its Invoke
        // happens before the shutdown.
        std::atomic<int> shutdownBegun = 0;
        std::atomic<bool> stopConsumer = false;
        std::atomic<int> handedOver = 0;
        std::vector<std::vector<std::shared_ptr<TRecord>>> records(Producers);

        std::thread consumer([&] {
            auto token = queue->MakeConsumerToken();
            TEnqueuedAction slot;
            while (true) {
                // Read before the attempt: the last attempt comes after the stop request.
                bool stopping = stopConsumer.load();
                auto callback = queue->BeginExecute(&slot, &token);
                if (callback) {
                    callback();
                } else if (stopping) {
                    break;
                }
                callback.Reset();
                queue->EndExecute(&slot);
            }
        });
        std::vector<std::thread> producers;
        for (int producer = 0; producer < Producers; ++producer) {
            producers.emplace_back([&, producer] {
                auto& mine = records[producer];
                mine.reserve(PerProducer);
                for (int index = 0; index < PerProducer; ++index) {
                    auto record = std::make_shared<TRecord>();
                    queue->Invoke([record] { record->Ran = true; });
                    record->MustRun = shutdownBegun.fetch_add(0) == 0;
                    mine.push_back(std::move(record));
                    ++handedOver;
                }
            });
        }
        // Shut down somewhere in the middle of the producers' work.
        while (handedOver.load() < (round % 10 + 1) * Producers * PerProducer / 20) {
            std::this_thread::yield();
        }
        shutdownBegun.fetch_add(1);
        queue->Shutdown();
        stopConsumer = true;
        consumer.join();
        queue->DrainConsumer();
        for (auto& thread : producers) {
            thread.join();
        }

        int lost = 0;
        int left = 0;
        for (const auto& mine : records) {
            for (const auto& record : mine) {
                lost += record->MustRun && !record->Ran;
                left += record.use_count() > 1;
            }
        }
        ASSERT_EQ(lost, 0) << "round " << round;
        ASSERT_EQ(left, 0) << "round " << round;
        ASSERT_EQ(queue->GetSize(), 0) << "round " << round;
    }
}

// The trace lines of an action that arrives after Shutdown name its callback, the same
// handle in both.
TYPED_TEST(TInvokerQueueTest, TraceLinesNameTheCallback)
{
    using namespace NLogging;
    NLogging::NTesting::ApplyLogConfig(NLogging::NTesting::CreateConfigWithRule(ELogLevel::Trace, {"Concurrency"}));
    auto restoreConfig = Finally([&] { NLogging::NTesting::ApplyLogConfig(TLogManagerConfig::CreateDefault()); });

    auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
    queue->Shutdown();
    TCallback<void()> callback = [] {};
    auto handle = Format("%v", reinterpret_cast<const void*>(callback.GetHandle()));
    ASSERT_TRUE(handle.StartsWith("0x")) << handle;

    auto output = NLogging::NTesting::CaptureLoggedStderr([&] {
        queue->Invoke(callback);
    });

    for (const auto& line : {
             Format("\tConcurrency\tCallback enqueued (Callback: %v, ProfilingTag: 0)\t", handle),
             Format("\tConcurrency\tQueue had been shut down, incoming action ignored (Callback: %v)\t", handle)}) {
        EXPECT_NE(output.find(line), TString::npos) << line << " missing in: " << output;
    }
    EXPECT_EQ(queue->GetSize(), 0);
}

TEST(TMpscInvokerQueueTest, KeepsEachProducersOrder)
{
    auto queue = New<TMpscInvokerQueue>(New<NThreading::TEventCount>());
    constexpr int Producers = 4;
    constexpr int PerProducer = 2000;
    std::vector<std::pair<int, int>> taken;
    std::vector<std::thread> producers;
    for (int producer = 0; producer < Producers; ++producer) {
        producers.emplace_back([&, producer] {
            for (int index = 0; index < PerProducer; ++index) {
                queue->Invoke([&taken, producer, index] { taken.emplace_back(producer, index); });
            }
        });
    }
    for (auto& thread : producers) {
        thread.join();
    }
    TEnqueuedAction slot;
    while (auto callback = queue->BeginExecute(&slot)) {
        callback();
        queue->EndExecute(&slot);
    }
    ASSERT_EQ(taken.size(), static_cast<size_t>(Producers * PerProducer));
    std::vector<int> next(Producers, 0);
    for (auto [producer, index] : taken) {
        EXPECT_EQ(index, next[producer]++);
    }
}

TEST(TMpscInvokerQueueTest, ThreadIdAndAffinity)
{
    auto queue = New<TMpscInvokerQueue>(New<NThreading::TEventCount>());
    auto other = New<TMpscInvokerQueue>(New<NThreading::TEventCount>());
    EXPECT_EQ(queue->GetThreadId(), InvalidThreadId);
    queue->SetThreadId(123);
    EXPECT_EQ(queue->GetThreadId(), 123u);
    EXPECT_TRUE(queue->CheckAffinity(queue));
    EXPECT_FALSE(queue->CheckAffinity(other));
}

TEST(TInvokerQueueDeathTest, DrainingARunningQueueIsFatal)
{
    auto queue = New<TMpscInvokerQueue>(New<NThreading::TEventCount>());
    EXPECT_DEATH(queue->DrainConsumer(), "!Running_.load\\(std::memory_order_relaxed\\)");
    EXPECT_DEATH(queue->Invoke(TCallback<void()>()), "callback");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
