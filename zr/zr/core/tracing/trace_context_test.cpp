/*
 * Exercises the thread's current trace context and what is built on it. Switches are checked for
 * their log line, charged ticks, returned context and reference counts; guards, handlers and bound
 * callbacks are checked for installing a context and putting the old one back. The fixture tests
 * share the thread's slot and the log configuration, both of which TearDown resets. The later
 * tests need no fixture, because they work on contexts directly or install them through guards
 * that restore the slot themselves. A last test covers the bounds of RandomDuration.
 */
#include <zr/zr/core/tracing/trace_context.h>

#include <zr/zr/core/logging/log_manager_test_helpers.h>
#include <zr/zr/core/utilex/random.h>

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/concurrency/action_queue.h>

#include <library/cpp/zr/string/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>

namespace NZR::NTracing {
namespace {

////////////////////////////////////////////////////////////////////////////////

TTraceContextPtr MakeContext(
    TString name,
    uint64_t spanId,
    ETraceContextState state = ETraceContextState::Recording,
    TTraceContextPtr parent = nullptr,
    bool debug = false)
{
    // The guid's parts print in reverse order, so TGuid(4, 3, 2, 1) shows up as 1-2-3-4 in the
    // expected texts. Sampled stays false here, since the tests choose sampling through the state
    // and the parent.
    TSpanContext spanContext{
        .TraceId = TGuid(4u, 3u, 2u, 1u),
        .SpanId = spanId,
        .Sampled = false,
        .Debug = debug,
    };
    return New<TTraceContext>(spanContext, std::move(name), std::move(parent), state);
}

// Takes the pointer by reference so that the call adds no reference of its own to the number it
// reports.
int GetRefCount(const TTraceContextPtr& context)
{
    return GetRefCounter(context.Get())->GetRefCount();
}

// Each test leaves its thread without a current context.
class TTraceContextTest
    : public ::testing::Test
{
protected:
    // Emptying the slot drops the reference it owns, so a context does not outlive its test there.
    // The default log configuration undoes EnableTracingLines for the tests that follow.
    void TearDown() override
    {
        SwitchTraceContext(nullptr);
        NLogging::NTesting::ApplyLogConfig(NLogging::TLogManagerConfig::CreateDefault());
    }

    // Switch lines are written at Trace level, so a test that expects them must call this before
    // the switch it captures.
    static void EnableTracingLines()
    {
        NLogging::NTesting::ApplyLogConfig(
            NLogging::NTesting::CreateConfigWithRule(NLogging::ELogLevel::Trace, {"Tracing"}));
    }
};

////////////////////////////////////////////////////////////////////////////////

TEST_F(TTraceContextTest, SwitchLinesAndCharges)
{
    EnableTracingLines();

    // Only first has a parent and a logging tag. A charge to first must therefore show up on
    // parent as well, and TagOfFirst in a line shows that the tag came from the outgoing context.
    auto parent = MakeContext("Parent", 1);
    auto first = MakeContext("First", 0xa, ETraceContextState::Recording, parent);
    first->SetLoggingTag("TagOfFirst");
    auto second = MakeContext("Second", 0xb);

    struct TCase
    {
        TString Name;
        TTraceContextPtr Before;
        TTraceContextPtr After;
        TString ExpectedLine;
    };
    // The tabs around each expected text are the field separators, so a match covers the whole
    // message. Installing over an empty slot has no outgoing context, hence no CpuTimeDelta or
    // tag. The other lines expect 0us because the interval is only 7 ticks, far below a
    // microsecond. Switching a context to itself is still a full switch, with a line and a charge.
    const std::vector<TCase> cases = {
        {"NullToNull", nullptr, nullptr, ""},
        {"Install", nullptr, first,
            "\tInstalling context (Context: First 1-2-3-4:0000000a:0)\t"},
        {"Uninstall", first, nullptr,
            "\tUninstalling context (Context: First 1-2-3-4:0000000a:0, CpuTimeDelta: 0us, TagOfFirst)\t"},
        {"Switch", first, second,
            "\tSwitching context (OldContext: First 1-2-3-4:0000000a:0, "
            "NewContext: Second 1-2-3-4:0000000b:0, CpuTimeDelta: 0us, TagOfFirst)\t"},
        {"Same", first, first,
            "\tSwitching context (OldContext: First 1-2-3-4:0000000a:0, "
            "NewContext: First 1-2-3-4:0000000a:0, CpuTimeDelta: 0us, TagOfFirst)\t"},
    };

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        // Install the "before" context at a known checkpoint.
        SwitchTraceContext(nullptr, 0);
        // The slot is empty from 0 to 1000, so those ticks are charged to nobody. The checkpoint
        // is now 1000, and the switch at 1007 charges exactly 7.
        SwitchTraceContext(testCase.Before, 1000);
        // Charges add up over the cases, because first is outgoing in three of them and ends at
        // 21. Each case therefore compares against the values read here, after its setup.
        auto firstCharge = first->GetElapsedCpuTime();
        auto parentCharge = parent->GetElapsedCpuTime();
        // Read while the context is installed, so the count already includes the slot's reference
        // as well as the copies held by the table.
        auto beforeRefs = testCase.Before ? GetRefCount(testCase.Before) : 0;

        TTraceContextPtr result;
        // Only the switch under test runs inside the capture, which keeps the lines of the setup
        // and of the final uninstall out of the output.
        auto output = NLogging::NTesting::CaptureLoggedStderr([&] {
            result = SwitchTraceContext(testCase.After, 1007);
        });

        EXPECT_EQ(testCase.Before, result);
        EXPECT_EQ(testCase.After.Get(), GetCurrentTraceContext());
        EXPECT_EQ(1007, GetTraceContextTimingCheckpoint());
        if (testCase.ExpectedLine.empty()) {
            EXPECT_EQ("", output);
        } else {
            EXPECT_NE(TString::npos, output.find(testCase.ExpectedLine)) << output;
            // One newline means one line: a switch from one context to another must not be logged
            // as an uninstall followed by an install.
            EXPECT_EQ(1, std::count(output.begin(), output.end(), '\n')) << output;
            EXPECT_NE(TString::npos, output.find("\tT\tTracing\t")) << output;
        }
        // The outgoing context and its ancestors are charged the interval.
        bool firstOutgoing = testCase.Before == first;
        EXPECT_EQ(firstCharge + (firstOutgoing ? 7 : 0), first->GetElapsedCpuTime());
        EXPECT_EQ(parentCharge + (firstOutgoing ? 7 : 0), parent->GetElapsedCpuTime());
        // References move without changing counts: the slot's went into the result.
        // (Passing the new context by value added the reference that went into the slot.)
        if (testCase.Before) {
            EXPECT_EQ(beforeRefs + (testCase.After == testCase.Before ? 1 : 0), GetRefCount(testCase.Before));
        }
        result.Reset();
        // Uninstall at the same instant: nothing more is charged.
        SwitchTraceContext(nullptr, 1007);
    }
    // The Switch case installs second at 1007 and removes it at 1007, so its only interval is
    // empty.
    EXPECT_EQ(0, second->GetElapsedCpuTime());
}

// The incoming context is null, so the trace id that ends the line can only be that of the
// outgoing context.
TEST_F(TTraceContextTest, SwitchLineCarriesOutgoingTraceId)
{
    EnableTracingLines();
    auto context = MakeContext("Outgoing", 5);
    SwitchTraceContext(context, 10);
    auto output = NLogging::NTesting::CaptureLoggedStderr([] {
        SwitchTraceContext(nullptr, 20);
    });
    EXPECT_NE(TString::npos, output.find("\t1-2-3-4\n")) << output;
}

// EnableTracingLines is not called here, so neither the install nor the uninstall may write
// anything.
TEST_F(TTraceContextTest, NoLinesWhenTraceIsOff)
{
    auto context = MakeContext("Quiet", 5);
    auto output = NLogging::NTesting::CaptureLoggedStderr([&] {
        SwitchTraceContext(context);
        SwitchTraceContext(nullptr);
    });
    EXPECT_EQ("", output);
}

// With explicit instants the clock can run backwards: 900 - 1000 charges -100. The gap from 900 to
// 2000 has an empty slot and is not charged, and the second stay adds 2010 - 2000 = 10, giving
// -90.
TEST_F(TTraceContextTest, NegativeDeltaIsChargedUnclamped)
{
    auto context = MakeContext("Backwards", 5);
    SwitchTraceContext(context, 1000);
    SwitchTraceContext(nullptr, 900);
    EXPECT_EQ(-100, context->GetElapsedCpuTime());
    // Time with no context installed goes nowhere.
    SwitchTraceContext(context, 2000);
    SwitchTraceContext(nullptr, 2010);
    EXPECT_EQ(-90, context->GetElapsedCpuTime());
}

TEST_F(TTraceContextTest, NestedGuardsRestoreInReverseOrder)
{
    auto outer = MakeContext("Outer", 1);
    auto inner = MakeContext("Inner", 2);
    auto previous = MakeContext("Previous", 3);
    SwitchTraceContext(previous);
    {
        // The guard keeps the context it displaced, here previous, and puts it back when the scope
        // ends. Guards must therefore end in the reverse order of their creation, which nested
        // scopes ensure.
        TTraceContextSwitchGuard outerGuard(outer);
        EXPECT_TRUE(outerGuard.IsActive());
        EXPECT_EQ(outer.Get(), GetCurrentTraceContext());
        {
            TTraceContextSwitchGuard innerGuard(inner);
            EXPECT_EQ(inner.Get(), GetCurrentTraceContext());
        }
        EXPECT_EQ(outer.Get(), GetCurrentTraceContext());
    }
    EXPECT_EQ(previous.Get(), GetCurrentTraceContext());
    // One reference in the slot, one held here.
    EXPECT_EQ(2, GetRefCount(previous));
    // A count of 1 shows that neither the slot nor a guard still holds the context.
    EXPECT_EQ(1, GetRefCount(outer));
    EXPECT_EQ(1, GetRefCount(inner));
}

TEST_F(TTraceContextTest, HandlerCapturesCurrentContext)
{
    auto captured = MakeContext("Captured", 1);
    auto other = MakeContext("Other", 2);

    SwitchTraceContext(captured);
    // The context is captured in the constructor, so the handler must be made while captured is
    // installed. The switch to other that follows does not affect it.
    TTraceContextHandler handler;
    EXPECT_EQ(captured, handler.GetTraceContext());
    SwitchTraceContext(other);
    {
        auto guard = handler.GetTraceContextGuard();
        EXPECT_EQ(captured.Get(), GetCurrentTraceContext());
    }
    EXPECT_EQ(other.Get(), GetCurrentTraceContext());

    // A handler made with no context leaves the thread's context alone.
    SwitchTraceContext(nullptr);
    TTraceContextHandler nullHandler;
    // The explicit instant gives the checkpoint a known value. A guard that switched would read
    // the clock and overwrite the 100 checked below.
    SwitchTraceContext(other, 100);
    {
        auto guard = nullHandler.GetTraceContextGuard();
        EXPECT_FALSE(guard.IsActive());
        EXPECT_EQ(other.Get(), GetCurrentTraceContext());
        // No switch happened: the checkpoint did not move.
        EXPECT_EQ(100, GetTraceContextTimingCheckpoint());
    }
    EXPECT_EQ(other.Get(), GetCurrentTraceContext());
}

// The guard's destructor runs while the exception leaves the block, so by the time EXPECT_THROW
// has caught it the slot is empty again and the guard's reference is gone.
TEST_F(TTraceContextTest, GuardRestoresDuringUnwinding)
{
    auto context = MakeContext("Throwing", 1);
    EXPECT_THROW({
        TTraceContextSwitchGuard guard(context);
        throw std::runtime_error("boom");
    },
        std::runtime_error);
    EXPECT_EQ(nullptr, GetCurrentTraceContext());
    EXPECT_EQ(1, GetRefCount(context));
}

// Moving hands over the duty to restore, leaving first inactive. After second.Release() the second
// call and both destructors have nothing left to do; otherwise the old context would be installed
// more than once.
TEST_F(TTraceContextTest, MovedGuardReleasesOnce)
{
    auto context = MakeContext("Moved", 1);
    {
        TTraceContextSwitchGuard first(context);
        TTraceContextSwitchGuard second(std::move(first));
        EXPECT_FALSE(first.IsActive());
        EXPECT_TRUE(second.IsActive());
        second.Release();
        EXPECT_EQ(nullptr, GetCurrentTraceContext());
        second.Release();
    }
    EXPECT_EQ(nullptr, GetCurrentTraceContext());
    EXPECT_EQ(1, GetRefCount(context));
}

TEST_F(TTraceContextTest, CallbacksRunUnderTheirBindContext)
{
    auto context = MakeContext("Bound", 1);
    // Declared outside the guard's scope so that the callback outlives the guard. Its later runs
    // must get the context from the callback itself, not from the slot.
    TExtendedCallback<TTraceContext*()> bound;
    {
        TTraceContextSwitchGuard guard(context);
        // The lambda becomes a callback in this assignment, and that is when the current context
        // is captured, so it has to happen while the guard is alive.
        bound = [] { return GetCurrentTraceContext(); };
    }
    TExtendedCallback<TTraceContext*()> unbound = [] { return GetCurrentTraceContext(); };

    // On this thread.
    EXPECT_EQ(context.Get(), bound.Run());
    EXPECT_EQ(nullptr, GetCurrentTraceContext());
    EXPECT_EQ(nullptr, unbound.Run());

    // On another thread that has a context of its own, which it gets back.
    std::thread([&] {
        auto own = MakeContext("Own", 2);
        SwitchTraceContext(own);
        EXPECT_EQ(context.Get(), bound.Run());
        EXPECT_EQ(own.Get(), GetCurrentTraceContext());
        // A callback made with no context runs under the thread's own.
        EXPECT_EQ(own.Get(), unbound.Run());
        // The slot is a raw pointer with no destructor to drop its reference, so the thread
        // empties it before it ends.
        SwitchTraceContext(nullptr);
    }).join();

    // A throwing callback restores the context too.
    TCallback<void()> throwing;
    {
        TTraceContextSwitchGuard guard(context);
        throwing = [] { throw std::runtime_error("boom"); };
    }
    EXPECT_THROW(throwing.Run(), std::runtime_error);
    EXPECT_EQ(nullptr, GetCurrentTraceContext());
}

TEST_F(TTraceContextTest, PropagatesThroughInvokers)
{
    auto queue = New<NConcurrency::TActionQueue>("TraceTest");
    auto context = MakeContext("Queued", 1);
    TExtendedCallback<TTraceContext*()> bound;
    {
        TTraceContextSwitchGuard guard(context);
        bound = [] { return GetCurrentTraceContext(); };
    }
    TExtendedCallback<TTraceContext*()> unbound = [] { return GetCurrentTraceContext(); };

    // No context is current on this thread when the callback is posted, so the one seen on the
    // queue's thread can only come from the binding. Get waits for the run to finish, so the
    // callback posted next runs after it.
    auto result = bound.AsyncVia(queue->GetInvoker()).Run().Get();
    ASSERT_TRUE(result.IsOK());
    EXPECT_EQ(context.Get(), result.Value());
    // The queue's thread got its own (null) context back.
    auto after = unbound.AsyncVia(queue->GetInvoker()).Run().Get();
    ASSERT_TRUE(after.IsOK());
    EXPECT_EQ(nullptr, after.Value());
    queue->Shutdown();
}

////////////////////////////////////////////////////////////////////////////////

TEST(TTraceContextStateTest, Sampling)
{
    using E = ETraceContextState;
    struct TCase
    {
        std::vector<E> Chain; // from the root down to the context asked
        bool Sampled;
    };
    // The walk starts at the last element and stops at the first state that is not Recording. In
    // Sampled, Off, Recording the leaf asks its parent, Off answers false and the sampled root is
    // never reached. In Off, Sampled the leaf answers true by itself.
    const std::vector<TCase> cases = {
        {{E::Sampled}, true},
        {{E::Off}, false},
        {{E::Recording}, false},
        {{E::Sampled, E::Recording, E::Recording}, true},
        {{E::Recording, E::Recording}, false},
        {{E::Sampled, E::Off, E::Recording}, false},
        {{E::Off, E::Sampled}, true},
    };
    for (const auto& testCase : cases) {
        TTraceContextPtr context;
        for (auto state : testCase.Chain) {
            // The context built so far becomes the parent of the next one, which keeps it alive
            // once the variable is overwritten. The loop ends with the leaf.
            context = MakeContext("Span", 1, state, context);
        }
        EXPECT_EQ(testCase.Sampled, context->IsSampled());
        EXPECT_EQ(testCase.Sampled, context->GetSpanContext().Sampled);
    }
}

TEST(TTraceContextStateTest, Tags)
{
    using E = ETraceContextState;
    struct TCase
    {
        E State;
        E ParentState;
        bool Finished;
        bool Recorded;
    };
    // Unlike sampling, tag recording ignores the parent: an Off context drops tags under a Sampled
    // parent, and a Recording one keeps them under an Off parent.
    const std::vector<TCase> cases = {
        {E::Recording, E::Recording, false, true},
        {E::Sampled, E::Recording, false, true},
        {E::Off, E::Sampled, false, false},
        {E::Recording, E::Off, false, true},
        {E::Recording, E::Recording, true, false},
    };
    for (const auto& testCase : cases) {
        auto parent = MakeContext("Parent", 1, testCase.ParentState);
        auto context = MakeContext("Child", 2, testCase.State, parent);
        if (testCase.Finished) {
            context->Finish();
        }
        context->AddTag("key", "value");
        EXPECT_EQ(testCase.Recorded ? 1u : 0u, context->GetTags().size());
    }

    // Duplicates are kept; a fifth tag leaves the inline slots, order unchanged.
    auto context = MakeContext("Many", 1);
    // Six tags exceed the four inline slots, and index % 3 repeats each key once: key0 comes with
    // value0 and again with value3.
    for (int index = 0; index < 6; ++index) {
        context->AddTag("key" + Format("%v", index % 3), "value" + Format("%v", index));
    }
    auto tags = context->GetTags();
    ASSERT_EQ(6u, tags.size());
    for (int index = 0; index < 6; ++index) {
        EXPECT_EQ("key" + Format("%v", index % 3), tags[index].first);
        EXPECT_EQ("value" + Format("%v", index), tags[index].second);
    }
}

TEST(TTraceContextStateTest, AnnotateOnlyRecordingContexts)
{
    using E = ETraceContextState;
    int calls = 0;
    auto annotate = [&] {
        AnnotateTraceContext([&](TTraceContext* context) {
            ++calls;
            context->AddTag("annotated", "yes");
        });
    };
    // Nothing is installed yet, so this call covers the null context.
    annotate();
    EXPECT_EQ(0, calls);
    for (auto [state, expected] : std::vector<std::pair<E, int>>{{E::Off, 0}, {E::Recording, 1}, {E::Sampled, 1}}) {
        calls = 0;
        auto context = MakeContext("Annotated", 1, state);
        // The guard ends with each iteration, so each state is tried on its own context and the
        // slot is empty again after the loop.
        TTraceContextSwitchGuard guard(context);
        annotate();
        EXPECT_EQ(expected, calls);
    }
}

// Charges climb but never descend. The 5 on leaf also reach middle and root; the 2 on middle reach
// root only, leaving 5, 7 and 7.
TEST(TTraceContextStateTest, ElapsedTimeReachesAncestors)
{
    auto root = MakeContext("Root", 1);
    auto middle = MakeContext("Middle", 2, ETraceContextState::Recording, root);
    auto leaf = MakeContext("Leaf", 3, ETraceContextState::Recording, middle);
    leaf->IncrementElapsedCpuTime(5);
    middle->IncrementElapsedCpuTime(2);
    EXPECT_EQ(5, leaf->GetElapsedCpuTime());
    EXPECT_EQ(7, middle->GetElapsedCpuTime());
    EXPECT_EQ(7, root->GetElapsedCpuTime());
}

// Four threads with 1000 rounds each must leave exactly 4000 tags, so no append may be lost. Each
// thread has its own slot, while the tags, the counters and the reference count are shared.
TEST(TTraceContextStateTest, SharedBetweenThreads)
{
    auto parent = MakeContext("Parent", 1);
    auto context = MakeContext("Shared", 2, ETraceContextState::Recording, parent);
    constexpr int ThreadCount = 4;
    constexpr int Iterations = 1000;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < ThreadCount; ++thread) {
        threads.emplace_back([&] {
            for (int index = 0; index < Iterations; ++index) {
                // Installed on several threads at once; each switch charges it.
                TTraceContextSwitchGuard guard(context);
                context->AddTag("key", "value");
                context->IncrementElapsedCpuTime(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(static_cast<size_t>(ThreadCount * Iterations), context->GetTags().size());
    // A lower bound only, because each guard's release also charges the real clock ticks spent
    // inside it, on top of the 4000 added by hand.
    EXPECT_GE(context->GetElapsedCpuTime(), ThreadCount * Iterations);
    // The parent is never installed or charged directly, so it must hold exactly what its child
    // passed up. The totals are compared after the joins, when no charge is still under way.
    EXPECT_EQ(context->GetElapsedCpuTime(), parent->GetElapsedCpuTime());
    EXPECT_EQ(1, GetRefCount(context));
}

TEST(TTraceContextStateTest, TextForms)
{
    struct TCase
    {
        TSpanContext SpanContext;
        TString Expected;
    };
    // Span ids are padded to eight digits but never cut, so 10 gives 0000000a and the
    // fifteen-digit id prints in full. The flags add up: sampled 1 plus debug 2 gives 3.
    const std::vector<TCase> cases = {
        {{TGuid(4u, 3u, 2u, 1u), 10, true, false}, "1-2-3-4:0000000a:1"},
        {{TGuid(), 0, false, false}, "0-0-0-0:00000000:0"},
        {{TGuid(1u, 0xabcu, 0u, 0xffffffffu), 0x123456789abcdefULL, true, true}, "ffffffff-0-abc-1:123456789abcdef:3"},
        {{TGuid(4u, 3u, 2u, 1u), 1, false, true}, "1-2-3-4:00000001:2"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.Expected, Format("%v", testCase.SpanContext));
    }

    // The span is Recording, so the flag 1 in its text comes from the Sampled parent. The Off
    // context below shows debug alone, as 2.
    auto root = MakeContext("Root", 10, ETraceContextState::Sampled);
    auto read = MakeContext("Read", 10, ETraceContextState::Recording, root);
    EXPECT_EQ("Read 1-2-3-4:0000000a:1", Format("%v", read));
    EXPECT_EQ("<null>", Format("%v", TTraceContextPtr()));
    auto debug = MakeContext("Debug", 0, ETraceContextState::Off, nullptr, /*debug*/ true);
    EXPECT_EQ("Debug 1-2-3-4:00000000:2", Format("%v", debug));
}

TEST(TTraceContextStateTest, ChildInheritsTraceRequestAndTag)
{
    auto root = TTraceContext::NewRoot("Root");
    // The child has its own request id and logging tag, so both must be set on the root before
    // CreateChild copies them.
    root->SetRequestId(TGuid(5u, 6u, 7u, 8u));
    root->SetLoggingTag("RequestTag");
    auto child = root->CreateChild("Child");
    EXPECT_EQ(root->GetTraceId(), child->GetTraceId());
    EXPECT_EQ(root, child->GetParentContext());
    EXPECT_EQ(root->GetRequestId(), child->GetRequestId());
    EXPECT_EQ("RequestTag", child->GetLoggingTag());
    EXPECT_FALSE(root->GetTraceId().IsEmpty());
}

////////////////////////////////////////////////////////////////////////////////

TEST(TRandomDurationTest, Bounds)
{
    // A zero maximum gives a bound of 1us, from which only 0 can be drawn. A maximum of 3us gives
    // a bound of 4us and the values 0 to 3. For the largest duration the added microsecond
    // saturates away, so the result stays strictly below it.
    for (int index = 0; index < 100; ++index) {
        EXPECT_EQ(TDuration::Zero(), RandomDuration(TDuration::Zero()));
        EXPECT_LE(RandomDuration(TDuration::MicroSeconds(3)), TDuration::MicroSeconds(3));
        EXPECT_LT(RandomDuration(TDuration::Max()), TDuration::Max());
    }
    // Every value of a small range comes up, the bound included.
    std::set<uint64_t> seen;
    // Each of the four values is missed by a single draw with probability 3/4, so the chance that
    // 1000 draws miss one is below 10^-124 and the test does not fail by bad luck in practice.
    for (int index = 0; index < 1000; ++index) {
        seen.insert(RandomDuration(TDuration::MicroSeconds(3)).MicroSeconds());
    }
    EXPECT_EQ((std::set<uint64_t>{0, 1, 2, 3}), seen);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NTracing
