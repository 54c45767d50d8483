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
            // Drops the late action and, with it, everything still on the producer side.
            queue->Invoke([&] { ++runs; });
        }
        EXPECT_EQ(queue->GetSize(), 1) << "consumerDrain=" << consumerDrain;
        callback();
        queue->EndExecute(&slot);
        EXPECT_EQ(queue->GetSize(), 0) << "consumerDrain=" << consumerDrain;
        EXPECT_EQ(runs, 1) << "consumerDrain=" << consumerDrain;
    }
}

// The trace lines of an action that arrives after Shutdown name its callback, the same
// handle in both.
TYPED_TEST(TInvokerQueueTest, TraceLinesNameTheCallback)
{
    using namespace NLogging;
    NTesting::ApplyLogConfig(NTesting::CreateConfigWithRule(ELogLevel::Trace, {"Concurrency"}));
    auto restoreConfig = Finally([&] { NTesting::ApplyLogConfig(TLogManagerConfig::CreateDefault()); });

    auto queue = New<TInvokerQueue<TypeParam>>(New<NThreading::TEventCount>());
    queue->Shutdown();
    TCallback<void()> callback = [] {};
    auto handle = Format("%v", reinterpret_cast<const void*>(callback.GetHandle()));
    ASSERT_TRUE(handle.StartsWith("0x")) << handle;

    auto output = NTesting::CaptureLoggedStderr([&] {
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
