/*
 * Exercises profilers, tag sets, buffers and producers, first without a registry and finally with
 * one that stores what it receives. The inert cases show that callers can use handles without
 * checking for a registry. The recording registry lets a test compare what was done through a
 * handle with the object behind it, looked up by the full sensor name.
 */
#include <zr/zr/library/profiling/profiler.h>

#include <gtest/gtest.h>

#include <map>

namespace NZR::NProfiling {
namespace {

TEST(TProfilerTest, InertWithoutRegistry)
{
    EXPECT_FALSE(GetGlobalRegistry());

    TProfiler profiler("/action_queue", "zr");
    EXPECT_TRUE(profiler.IsEnabled());
    auto counter = profiler.Counter("/enqueued");
    // Being enabled does not imply a live sensor: the flag comes from the constructor, the handle
    // from the registry, which is null here.
    EXPECT_FALSE(counter);
    counter.Increment(5);
    profiler.Gauge("/size").Update(1.0);
    profiler.TimeCounter("/time").Add(TDuration::Seconds(1));
    profiler.Summary("/summary").Record(2.0);
    profiler.Timer("/timer").Record(TDuration::Seconds(1));
    // A null owner is accepted, as the call returns before either argument is used.
    profiler.AddFuncGauge("/func", nullptr, [] { return 1.0; });
    profiler.AddProducer("/producer", New<TBufferedProducer>());

    TProfiler disabled;
    EXPECT_FALSE(disabled.IsEnabled());
    EXPECT_FALSE(disabled.WithTag("key", "value").IsEnabled());
    EXPECT_FALSE(disabled.WithSparse().IsEnabled());
    EXPECT_FALSE(disabled.Counter("/x"));
}

TEST(TProfilerTest, WithersCopy)
{
    TProfiler profiler("/memory");
    auto tagged = profiler.WithTag("a", "1").WithTag("b", "2", -1).WithSparse().WithHot().WithDefaultDisabled().WithProducerRemoveSupport();
    // Each call in the chain worked on its own copy, so the starting profiler still has no tags.
    EXPECT_EQ(profiler.GetTags().Tags().size(), 0u);
    ASSERT_EQ(tagged.GetTags().Tags().size(), 2u);
    EXPECT_EQ(tagged.GetTags().Parents()[1], 0);
    EXPECT_TRUE(tagged.GetOptions().Sparse);
    EXPECT_TRUE(tagged.GetOptions().Hot);
    EXPECT_TRUE(tagged.GetOptions().DisableDefault);
    EXPECT_TRUE(tagged.GetOptions().ProducerRemoveSupport);
    EXPECT_FALSE(profiler.GetOptions().Sparse);
    EXPECT_EQ(tagged.GetNamespace(), "zr");
    EXPECT_EQ(tagged.GetPrefix(), "/memory");
}

TEST(TTagSetTest, ParentsAndAppend)
{
    TTagSet set;
    set.AddTag({"a", "1"});
    set.AddTag({"b", "2"}, -1);
    // An offset of 0 would point at the tag itself and stands for no parent.
    set.AddTag({"c", "3"}, 0);
    // This tag gets index 3, and 3 - 10 lies before the start of the set, so no parent is
    // expected.
    set.AddTag({"d", "4"}, -10);
    // Index 4 plus 1 is 5, a tag that does not exist yet, so this one is expected to have no
    // parent either.
    set.AddTag({"e", "5"}, 1);
    ASSERT_EQ(set.Parents().size(), 5u);
    EXPECT_EQ(set.Parents()[0], NoTagSentinel);
    EXPECT_EQ(set.Parents()[1], 0);
    EXPECT_EQ(set.Parents()[2], NoTagSentinel);
    EXPECT_EQ(set.Parents()[3], NoTagSentinel);
    EXPECT_EQ(set.Parents()[4], NoTagSentinel);
    EXPECT_EQ(set.Alternatives()[1], NoTagSentinel);

    TTagSet base;
    base.AddTag({"x", "1"});
    base.AddTag({"y", "2"});
    base.AddTag({"z", "3"});
    TTagSet appended;
    appended.AddTag({"p", "1"});
    appended.AddTag({"q", "2"}, -1);
    // Parents are stored as absolute indexes, so appending has to shift them by the three tags
    // already in base.
    base.Append(appended);
    ASSERT_EQ(base.Tags().size(), 5u);
    EXPECT_EQ(base.Tags()[3].first, "p");
    // "p" had no parent, and the sentinel must come through unshifted.
    EXPECT_EQ(base.Parents()[3], NoTagSentinel);
    // The parent of "q" was index 0 in its own set, and 0 + 3 = 3 is where "p" now sits.
    EXPECT_EQ(base.Parents()[4], 3);
    EXPECT_EQ(base.Extensions()[4], NoTagSentinel);
}

TEST(TSensorBufferTest, RecordsWithTags)
{
    TSensorBuffer buffer;
    {
        TWithTagGuard guard(&buffer, "queue", "main");
        guard.AddTag("kind", "fast");
        buffer.AddCounter("/enqueued", 3);
        {
            // This constructor pushes nothing, so the guard pops just the one tag added on the
            // next line.
            TWithTagGuard inner(&buffer);
            inner.AddTag(TTag("extra", "1"));
            buffer.AddGauge("/size", 2.5);
        }
        buffer.AddCounter("/dequeued", 1);
    }
    buffer.AddGauge("/untagged", 1.0);

    ASSERT_EQ(buffer.GetCounters().size(), 2u);
    EXPECT_EQ(std::get<0>(buffer.GetCounters()[0]), "/enqueued");
    EXPECT_EQ(std::get<1>(buffer.GetCounters()[0]).size(), 2u);
    EXPECT_EQ(std::get<2>(buffer.GetCounters()[0]), 3);
    // Still two tags: the inner guard removed "extra" and left the outer guard's pair in place.
    EXPECT_EQ(std::get<1>(buffer.GetCounters()[1]).size(), 2u);
    ASSERT_EQ(buffer.GetGauges().size(), 2u);
    // Two tags from the outer guard plus one from the inner, in push order, so "extra" is at index
    // 2.
    EXPECT_EQ(std::get<1>(buffer.GetGauges()[0]).size(), 3u);
    EXPECT_EQ(std::get<1>(buffer.GetGauges()[0])[2].first, "extra");
    EXPECT_EQ(std::get<1>(buffer.GetGauges()[1]).size(), 0u);
}

struct TCollectingProducer
    : public ISensorProducer
{
    void CollectSensors(ISensorWriter* writer) override
    {
        writer->AddCounter("/collected", 7);
    }
};

TEST(TProducerTest, Buffers)
{
    auto collecting = New<TCollectingProducer>();
    // Comes from the base class GetBuffer, which creates a buffer and has CollectSensors fill it.
    auto collected = collecting->GetBuffer();
    ASSERT_TRUE(collected);
    ASSERT_EQ(collected->GetCounters().size(), 1u);
    EXPECT_EQ(std::get<2>(collected->GetCounters()[0]), 7);

    auto producer = New<TBufferedProducer>();
    auto empty = producer->GetBuffer();
    // Enabled but never updated gives an empty buffer rather than null, which is kept for the
    // disabled state.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->GetCounters().empty());

    TSensorBuffer update;
    update.AddCounter("/x", 1);
    producer->Update(std::move(update));
    auto first = producer->GetBuffer();
    // Requests between updates share one buffer, so the pointers are equal, not just the contents.
    EXPECT_EQ(producer->GetBuffer(), first);
    ASSERT_EQ(first->GetCounters().size(), 1u);

    producer->SetEnabled(false);
    EXPECT_FALSE(producer->GetBuffer());
    producer->SetEnabled(true);
    // Disabling hides the published buffer without discarding it, so the same pointer returns.
    EXPECT_EQ(producer->GetBuffer(), first);
}

TEST(TProducerDeathTest, Misuse)
{
    auto producer = New<TBufferedProducer>();
    TSensorBuffer buffer;
    // EXPECT_DEATH runs its statement in a child process, so the producer and buffer here are
    // untouched by the failures.
    EXPECT_DEATH(producer->CollectSensors(&buffer), "ZR_ABORT\\(\\) at .* in CollectSensors");
    // No tag was pushed, so the pop meets an empty list.
    EXPECT_DEATH(buffer.PopTag(), "ZR_ASSERT\\(!empty\\(\\)\\)");
    EXPECT_DEATH(TWithTagGuard(nullptr), "ZR_VERIFY\\(Writer_\\)");
}

// A registry that records what is registered in it.
class TRecordingRegistry
    : public IRegistryImpl
{
public:
    struct TCounterImpl
        : public ICounterImpl
    {
        int64_t Value = 0;

        void Increment(int64_t delta) override
        {
            Value += delta;
        }
    };

    std::map<TString, TIntrusivePtr<TCounterImpl>> Counters;
    std::map<TString, std::function<double()>> FuncGauges;

    ICounterImplPtr RegisterCounter(const TString& name, const TTagSet&, TSensorOptions) override
    {
        auto counter = New<TCounterImpl>();
        // Keyed by name alone, with tags and options ignored. Registering a name again replaces
        // the map entry, while an earlier handle keeps its own counter.
        Counters[name] = counter;
        return counter;
    }

    ITimeCounterImplPtr RegisterTimeCounter(const TString&, const TTagSet&, TSensorOptions) override
    {
        // Just counters and function gauges are recorded; the remaining kinds yield null.
        return nullptr;
    }

    IGaugeImplPtr RegisterGauge(const TString&, const TTagSet&, TSensorOptions) override
    {
        return nullptr;
    }

    ISummaryImplPtr RegisterSummary(const TString&, const TTagSet&, TSensorOptions) override
    {
        return nullptr;
    }

    ITimerImplPtr RegisterTimer(const TString&, const TTagSet&, TSensorOptions) override
    {
        return nullptr;
    }

    void RegisterFuncGauge(const TString& name, const TTagSet&, TSensorOptions, TIntrusivePtr<TRefCounted>, std::function<double()> reader) override
    {
        // The tests pass a null owner, so the reader is all that is stored.
        FuncGauges[name] = std::move(reader);
    }

    void RegisterProducer(const TString&, const TTagSet&, TSensorOptions, ISensorProducerPtr) override
    { }
};

TEST(TProfilerTest, ForwardsToAnExplicitRegistry)
{
    auto registry = New<TRecordingRegistry>();
    // The local pointer stays valid beside the profiler's, which lets the test inspect the
    // registry afterwards.
    TProfiler profiler("/logging", "zr", {}, registry);
    auto counter = profiler.Counter("/written");
    ASSERT_TRUE(counter);
    counter.Increment(3);
    counter.Increment();
    ASSERT_EQ(registry->Counters.count("zr/logging/written"), 1u);
    // 3 from the first call plus the default step of 1 gives 4, seen in the registry's own object,
    // so the handle shares it.
    EXPECT_EQ(registry->Counters["zr/logging/written"]->Value, 4);

    profiler.AddFuncGauge("/backlog", nullptr, [] { return 12.0; });
    ASSERT_EQ(registry->FuncGauges.count("zr/logging/backlog"), 1u);
    // Calling the stored function shows that the reader itself reached the registry, not a value
    // sampled at registration.
    EXPECT_EQ(registry->FuncGauges["zr/logging/backlog"](), 12.0);
}

} // namespace
} // namespace NZR::NProfiling
