/*
 * Exercises notifications and timers on a real completion queue with its poller thread running,
 * then checks status texts, the environment setting and time conversion. In the queue tests,
 * callbacks on the queue's thread report to a TRecorder, on which the test's thread waits, and
 * TRunner carries timer calls over to the queue's thread, where the timer must be used. A TCounter
 * plays the owner: its count must be back at zero after Host.Stop, which joins the thread and so
 * makes the final counts stable.
 */
#include "grpc_io.h"
#include "grpc_status_code.h"

#include <util/string/cast.h>
#include <util/system/testing/run_child.h>

#include <grpc/grpc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace NMeldrin;

namespace {
// Counts the references that queued operations hold, like an owner would.
struct TCounter
{
    void Ref()
    {
        ++Refs;
    }
    void UnRef()
    {
        --Refs;
    }
    // Atomic because the test's thread may take a reference while the queue's thread releases one.
    std::atomic<int> Refs = 0;
};

// Records callback outcomes and lets the test wait for them.
class TRecorder
{
public:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Events.push_back(event);
        Changed.notify_all();
    }

    // Returns everything recorded once there are n events. After 60 seconds it returns what there
    // is, so a lost event fails the comparison instead of hanging the test.
    std::vector<std::string> WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(Mutex);
        Changed.wait_for(lock, std::chrono::seconds(60), [&] { return Events.size() >= n; });
        return Events;
    }

    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> lock(Mutex);
        return Events;
    }

private:
    std::mutex Mutex;
    std::condition_variable Changed;
    std::vector<std::string> Events;
};

// Runs functions on the queue's thread.
class TRunner
{
public:
    explicit TRunner(grpc::CompletionQueue& queue)
        : Notification(queue, MakeIOCallback([this](EIOStatus) {
            // Takes the whole batch at once, since several Run calls may share one event. The jobs
            // run without the lock, so a job may call Run itself.
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard<std::mutex> lock(Mutex);
                jobs.swap(Jobs);
            }
            for (auto& job : jobs) {
                job();
            }
        },
                                  &Counter))
    {
    }

    void Run(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Jobs.push_back(std::move(job));
        }
        // Triggered after the job is stored. If the trigger is coalesced, the queued callback
        // hasn't started yet and will still find the job.
        Notification.Trigger();
    }

    TCounter Counter;

private:
    std::mutex Mutex;
    std::vector<std::function<void()>> Jobs;
    // Declared last: its callback uses Mutex, Jobs and Counter, which must be built before it and
    // destroyed after it.
    TGrpcNotification Notification;
};

class TGrpcIO : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Host.Start();
    }
    void TearDown() override
    {
        // A test that stopped the host itself sets Stopped; a second Stop would join a thread that
        // is already joined.
        if (!Stopped) {
            Host.Stop();
        }
    }

    TGrpcCompletionQueueHost Host;
    bool Stopped = false;
};
}

TEST_F(TGrpcIO, NotificationsCoalesce)
{
    TRecorder recorder;
    TCounter counter;
    std::mutex gate;
    // Held until both triggers are made, which keeps the blocker's callback, and with it the
    // queue's thread, waiting.
    gate.lock();
    std::atomic<int> count = 0;
    TGrpcNotification* self = nullptr;
    // The first notification holds the queue's thread while the second is triggered twice.
    TGrpcNotification blocker(Host.GetCompletionQueue(), MakeIOCallback([&](EIOStatus) {
        recorder.Add("blocker");
        std::lock_guard<std::mutex> wait(gate);
    },
                                                             &counter));
    TGrpcNotification notification(Host.GetCompletionQueue(), MakeIOCallback([&](EIOStatus status) {
        recorder.Add("n " + ToString(status));
        if (++count == 1) {
            self->Trigger();
        }
    },
                                                                  &counter));
    self = &notification;
    blocker.Trigger();
    // Once the blocker has reported, the thread is busy. Otherwise the first trigger's event might
    // be handled before the second trigger, giving two events instead of one.
    recorder.WaitFor(1);
    notification.Trigger();
    notification.Trigger();
    // One reference for the blocker, still in its callback, and one for the two coalesced
    // triggers.
    EXPECT_EQ(counter.Refs.load(), 2);
    gate.unlock();
    // One event for the two triggers, a second one for the trigger from the callback.
    EXPECT_EQ(recorder.WaitFor(3), (std::vector<std::string>{"blocker", "n Ok", "n Ok"}));
    // The last event is recorded before its reference is released, so the count is final only
    // after Stop. Stopping here also drains the queue before the local notifications are
    // destroyed.
    Host.Stop();
    Stopped = true;
    EXPECT_EQ(recorder.Get().size(), 3u);
    EXPECT_EQ(counter.Refs.load(), 0);
}

TEST_F(TGrpcIO, TimerRunsOnceAtTheLastTimeSet)
{
    TRecorder recorder;
    TCounter counter;
    TRunner runner(Host.GetCompletionQueue());
    // Written on the queue's thread and read on the test's.
    std::atomic<uint64_t> firedAt = 0;
    TGrpcTimer timer(Host.GetCompletionQueue(), MakeIOCallback([&](EIOStatus status) {
        firedAt = TInstant::Now().MicroSeconds();
        recorder.Add(ToString(status));
    },
                                                    &counter));
    const TInstant start = TInstant::Now();
    const TInstant second = start + TDuration::MilliSeconds(150);
    // The first Set arms the alarm for 30 s; the next two only replace the noted time, first with
    // 20 s and then with 150 ms. The superseded alarm's event doesn't reach the callback, so a
    // single Ok is recorded, no earlier than `second`.
    runner.Run([&] {
        timer.Set(start + TDuration::Seconds(30));
        timer.Set(start + TDuration::Seconds(20));
        timer.Set(second);
    });
    EXPECT_EQ(recorder.WaitFor(1), (std::vector<std::string>{"Ok"}));
    EXPECT_GE(firedAt.load(), second.MicroSeconds());

    // Cancel of an armed timer: one callback with Error. Cancel of an idle one: nothing.
    runner.Run([&] {
        // The timer has fired and is idle, so this Cancel queues nothing. The one after Set ends
        // the 30 s wait early with Error.
        timer.Cancel();
        timer.Set(TInstant::Now() + TDuration::Seconds(30));
        timer.Cancel();
    });
    EXPECT_EQ(recorder.WaitFor(2), (std::vector<std::string>{"Ok", "Error"}));
    Host.Stop();
    Stopped = true;
    // Still two events: the idle Cancel added none, even after the queue was drained.
    EXPECT_EQ(recorder.Get().size(), 2u);
    EXPECT_EQ(counter.Refs.load(), 0);
}

TEST_F(TGrpcIO, TimerArmsAgainFromItsCallback)
{
    TRecorder recorder;
    TCounter counter;
    TRunner runner(Host.GetCompletionQueue());
    TGrpcTimer* self = nullptr;
    std::atomic<int> fired = 0;
    TGrpcTimer timer(Host.GetCompletionQueue(), MakeIOCallback([&](EIOStatus status) {
        recorder.Add(ToString(status));
        // The runner arms the first round and the callback the next two, making three. Each Set
        // inside the callback takes a new reference before the current one is released.
        if (++fired < 3) {
            self->Set(TInstant::Now());
        }
    },
                                                    &counter));
    self = &timer;
    runner.Run([&] { timer.Set(TInstant::Now()); });
    EXPECT_EQ(recorder.WaitFor(3), (std::vector<std::string>{"Ok", "Ok", "Ok"}));
    Host.Stop();
    Stopped = true;
    EXPECT_EQ(counter.Refs.load(), 0);
}

TEST_F(TGrpcIO, StopRunsEveryQueuedEvent)
{
    TCounter counter;
    std::atomic<int> ran = 0;
    // Held by pointer because a notification contains an atomic and can't be moved when the vector
    // grows.
    std::vector<THolder<TGrpcNotification>> notifications;
    for (int i = 0; i < 50; ++i) {
        notifications.push_back(MakeHolder<TGrpcNotification>(
            Host.GetCompletionQueue(), MakeIOCallback([&](EIOStatus) { ++ran; }, &counter)));
    }
    // Coalescing works within one notification, so 50 separate ones post 50 events. Stop follows
    // at once, when many may still be queued, and must not lose any.
    for (auto& n : notifications) {
        n->Trigger();
    }
    Host.Stop();
    Stopped = true;
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(counter.Refs.load(), 0);
}

TEST(GrpcStatusCode, Texts)
{
    // 17 and -1 are outside the defined codes 0 to 16 and show the numeric fallback. Both
    // conversions must give the same text.
    const std::pair<int, const char*> rows[] = {
        {0, "OK"},
        {1, "CANCELLED"},
        {14, "UNAVAILABLE"},
        {16, "UNAUTHENTICATED"},
        {17, "grpc::StatusCode [17]"},
        {-1, "grpc::StatusCode [-1]"},
    };
    for (const auto& [code, text] : rows) {
        EXPECT_EQ(GrpcStatusCodeText(static_cast<grpc::StatusCode>(code)), text);
        EXPECT_EQ(ToString(static_cast<grpc::StatusCode>(code)), text);
    }
    EXPECT_EQ(ToString(EIOStatus::Ok), "Ok");
    EXPECT_EQ(ToString(EIOStatus::Error), "Error");
}

TEST(EnsureGrpcConfigured, ExecutorThreadsLimitFromTheEnvironment)
{
    const std::pair<const char*, uint64_t> rows[] = {
        {nullptr, 2},
        {"", 2},
        {"eight", 2},
        {"-1", 2},
        {"0", 0},
        {"8", 8},
    };
    for (const auto& [value, limit] : rows) {
        // The set-up runs once per process, so each row needs a child of its own. A null value
        // means that the variable is unset.
        auto result = NTesting::RunInChild([value = value] {
            if (value) {
                setenv("MD_GRPC_EXECUTOR_THREADS_LIMIT", value, 1);
            } else {
                unsetenv("MD_GRPC_EXECUTOR_THREADS_LIMIT");
            }
            EnsureGrpcConfigured();
            // Read once: a later change of the variable is not seen.
            setenv("MD_GRPC_EXECUTOR_THREADS_LIMIT", "99", 1);
            EnsureGrpcConfigured();
            // 12345 matches no row, so a limit that was never read would show up as a failure.
            printf("%lu", GrpcExecutorThreadsLimit().GetOrElse(12345));
        });
        EXPECT_TRUE(result.Exited(0));
        EXPECT_EQ(result.Out, ToString(limit)) << (value ? value : "(unset)");
    }
}

TEST(InstantToTimespec, Fields)
{
    // 1,500,000,123 microseconds are 1500 whole seconds and 123 microseconds, which is 123,000
    // nanoseconds.
    const gpr_timespec t = InstantToTimespec(TInstant::MicroSeconds(1'500'000'123));
    EXPECT_EQ(t.tv_sec, 1500);
    EXPECT_EQ(t.tv_nsec, 123000);
    EXPECT_EQ(t.clock_type, GPR_CLOCK_REALTIME);
}
