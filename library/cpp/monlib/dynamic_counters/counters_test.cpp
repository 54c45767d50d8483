/*
 * Builds small trees of counters, histograms and subgroups and checks which children a group hands
 * out, in what order a walk visits them and when expiring ones go away. Most checks compare
 * pointers, child counts or counter values directly. Where order matters, a TRecorder is passed to
 * Accept and its list of event strings is compared as a whole. The tests share no state, since
 * each one makes its own root.
 */
#include "counters.h"

#include <util/string/cast.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace NMonitoring;

namespace {
// Flattens a walk into one string per callback, in call order, so that one vector comparison
// checks nesting, labels and values together. Events are appended and not cleared, so a second
// walk needs a new recorder.
class TRecorder : public ICountableConsumer
{
public:
    // The visibility given here is what the walk gets from ConsumerVisibility. With the default,
    // private counters are left out of the events; WalkInKeyOrder relies on this.
    explicit TRecorder(TCountableBase::EVisibility visibility = TCountableBase::EVisibility::Unspecified)
        : Visibility_(visibility)
    {
    }

    void OnCounterVisit(const TString& name, const TString& value, const TCounterForPtr& counter) override
    {
        Events.push_back("counter " + name + "=" + value + ":" + std::to_string(counter.Val()));
    }
    void OnHistogramVisit(const TString& name, const TString& value, const THistogramCounter& histogram) override
    {
        std::string text = "histogram " + name + "=" + value + ":";
        // Bucket counts follow in order, each with a space before it, so counts 1, 2 and 1 end the
        // string in ": 1 2 1".
        for (auto count : histogram.Snapshot().Values) {
            text += " " + std::to_string(count);
        }
        Events.push_back(text);
    }
    void OnGroupOpen(const TString& name, const TString& value, const TDynamicCounters&) override
    {
        Events.push_back("open " + name + "=" + value);
    }
    void OnGroupClose(const TString& name, const TString& value, const TDynamicCounters&) override
    {
        Events.push_back("close " + name + "=" + value);
    }
    TCountableBase::EVisibility ConsumerVisibility() const override
    {
        return Visibility_;
    }

    std::vector<std::string> Events;

private:
    TCountableBase::EVisibility Visibility_;
};
}

TEST(TDynamicCounters, CountersKeepTheirIdentity)
{
    auto root = MakeIntrusive<TDynamicCounters>();
    auto counter = root->GetCounter("x", true);
    EXPECT_EQ(root->GetCounter("x", false), counter);
    EXPECT_TRUE(counter->ForDerivative());
    // GetCounter files a counter under the label name "sensor", so both calls reach the same
    // child.
    EXPECT_EQ(root->GetNamedCounter("sensor", "x"), counter);
    // The label name is part of the key. This request therefore creates a second counter, which
    // the snapshot size below includes.
    EXPECT_NE(root->GetNamedCounter("other", "x"), counter);

    // These operations return the value after the change: 0 + 5 = 5, 5 - 7 = -2, then -1, then 9.
    EXPECT_EQ(counter->Add(5), 5);
    EXPECT_EQ(counter->Sub(7), -2);
    EXPECT_EQ(++*counter, -1);
    EXPECT_EQ(*counter += 10, 9);

    auto group = root->GetSubgroup("session", "default");
    EXPECT_EQ(root->GetSubgroup("session", "default"), group);
    EXPECT_EQ(group->Visibility(), TCountableBase::EVisibility::Unspecified);
    EXPECT_EQ(root->FindSubgroup("session", "default"), group);
    EXPECT_EQ(root->FindSubgroup("session", "other"), nullptr);
    // The key sensor=x exists but holds a counter. FindSubgroup answers null for it, where
    // GetSubgroup on such a key stops the process.
    EXPECT_EQ(root->FindSubgroup("sensor", "x"), nullptr);
    // The three are the counters sensor=x and other=x and the group session=default; the failed
    // finds added nothing.
    EXPECT_EQ(root->ReadSnapshot().size(), 3u);
}

TEST(TDynamicCounters, WalkInKeyOrder)
{
    auto root = MakeIntrusive<TDynamicCounters>();
    root->GetNamedCounter("b", "1")->Inc();
    root->GetNamedCounter("a", "2");
    // Keys sort by label name, then by value as text, so a=10 comes before a=2 although b was
    // created first.
    root->GetSubgroup("a", "10")->GetCounter("inner")->Add(3);
    root->GetNamedCounter("a", "3", false, TCountableBase::EVisibility::Private);

    TRecorder reader;
    root->Accept("root", "r", reader);
    EXPECT_EQ(reader.Events, (std::vector<std::string>{
                                 "open root=r",
                                 "open a=10",
                                 "counter sensor=inner:3",
                                 "close a=10",
                                 "counter a=2:0",
                                 "counter b=1:1",
                                 "close root=r",
                             }));
    TRecorder privileged(TCountableBase::EVisibility::Private);
    root->Accept("root", "r", privileged);
    EXPECT_EQ(privileged.Events.size(), 8u);
    // The private counter sorts after a=2. The events before it are the root's open, the three of
    // group a=10 and a=2, which puts it at index 5.
    EXPECT_EQ(privileged.Events[5], "counter a=3:0");
}

TEST(TDynamicCounters, LargeSnapshotAndUpdateHooks)
{
    auto root = MakeIntrusive<TDynamicCounters>();
    auto updates = MakeIntrusive<TCounterForPtr>();
    // Attached before the loop so that all 300 creations are counted.
    root->SetUpdateCounter(updates);
    for (int i = 0; i < 300; ++i) {
        root->GetCounter(ToString(i));
    }
    // Asking for a child that exists must leave the update counter at 300.
    root->GetCounter("0");
    EXPECT_EQ(updates->Val(), 300);
    EXPECT_EQ(root->ReadSnapshot().size(), 300u);
    // A subgroup shares its parent's update counter.
    root->GetSubgroup("g", "1")->GetCounter("c");
    // One for the new subgroup and one for the counter inside it: 300 + 2.
    EXPECT_EQ(updates->Val(), 302);
}

TEST(TDynamicCounters, ConcurrentCreationYieldsOneChild)
{
    auto root = MakeIntrusive<TDynamicCounters>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Capturing root by reference works because the threads are joined before it goes out of
        // scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                root->GetCounter(ToString(i % 20))->Inc();
                root->GetSubgroup("g", ToString(i % 5))->GetCounter("n")->Inc();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 20 counters from i % 20 plus 5 subgroups from i % 5.
    EXPECT_EQ(root->ReadSnapshot().size(), 25u);
    int64_t total = 0;
    for (int i = 0; i < 20; ++i) {
        total += root->GetCounter(ToString(i))->Val();
    }
    // A lost increment, or a second child made for the same key, would leave the total below 1600.
    EXPECT_EQ(total, 8 * 200);
    // Each thread reaches a given subgroup 200 / 5 = 40 times.
    EXPECT_EQ(root->GetSubgroup("g", "0")->GetCounter("n")->Val(), 8 * 40);
}

// Expiring children live while someone besides their group holds them; each one erased
// lowers the group's count of expiring children.
TEST(TDynamicCounters, ExpiringChildrenAreErasedOnceOnlyTheGroupHoldsThem)
{
    auto root = MakeIntrusive<TDynamicCounters>();
    auto plain = root->GetCounter("plain");
    auto kept = root->GetExpiringCounter("kept", true);
    // The returned pointer dies with the statement, so from here only the group holds this
    // counter.
    root->GetExpiringNamedCounter("label", "dropped")->Add(5);
    // Two bounds give three buckets: up to 1, up to 10, and everything above.
    auto histogram = root->GetExpiringNamedHistogram("latency", "kept", {1.0, 10.0});
    root->GetExpiringNamedHistogram("latency", "dropped", {1.0});
    root->GetCounter("plain unheld");
    auto group = root->GetSubgroup("session", "s");
    group->GetExpiringCounter("inner");
    // Two expiring counters and two expiring histograms. The plain counters and the subgroup do
    // not count, and "inner" counts only for its own group.
    EXPECT_EQ(root->GetExpiringChildCount(), 4);
    EXPECT_EQ(group->GetExpiringChildCount(), 1);

    // The same key gives the same expiring child while it lives.
    EXPECT_EQ(root->GetExpiringCounter("kept"), kept);
    EXPECT_TRUE(kept->ForDerivative());
    kept->Add(2);
    histogram->Collect(0.5);
    // A value equal to a bound falls into that bound's bucket, and the weight 2 makes the counts
    // 1, 2, 1.
    histogram->Collect(10.0, 2);
    histogram->Collect(11.0);

    root->RemoveExpired();
    // The two unheld children are gone. The sweep does not go down into subgroups, so "inner" is
    // still counted on the next line.
    EXPECT_EQ(root->GetExpiringChildCount(), 2);
    EXPECT_EQ(group->GetExpiringChildCount(), 1);
    TRecorder reader;
    root->Accept("root", "r", reader);
    EXPECT_EQ(reader.Events, (std::vector<std::string>{
                                 "open root=r",
                                 "histogram latency=kept: 1 2 1",
                                 "counter sensor=kept:2",
                                 "counter sensor=plain:0",
                                 "counter sensor=plain unheld:0",
                                 "open session=s",
                                 "close session=s",
                                 "close root=r",
                             }));
    // The walk of the subgroup dropped its unheld child.
    EXPECT_EQ(group->GetExpiringChildCount(), 0);

    // A child dropped is made anew on the next request.
    EXPECT_EQ(root->GetExpiringNamedCounter("label", "dropped")->Val(), 0);
    // The two held children plus the new one. Letting go of the pointer does not lower the count
    // by itself; that waits for the next sweep.
    EXPECT_EQ(root->GetExpiringChildCount(), 3);

    kept.Reset();
    histogram.Reset();
    // Taking the snapshot also sweeps, so no RemoveExpired call is needed. The plain counter,
    // "plain unheld" and the subgroup remain, held elsewhere or not.
    EXPECT_EQ(root->ReadSnapshot().size(), 3u);
    EXPECT_EQ(root->GetExpiringChildCount(), 0);
    EXPECT_EQ(plain->Val(), 0);
}

TEST(TDynamicCountersDeathTest, KindMismatchStopsTheProcess)
{
    auto root = MakeIntrusive<TDynamicCounters>();
    root->GetCounter("c");
    // Subgroups and counters share one key space, so this group takes the key that GetCounter("g")
    // would use.
    root->GetSubgroup("sensor", "g");
    // EXPECT_DEATH runs its statement in a child process, so root is still usable for the checks
    // after it.
    EXPECT_DEATH(root->GetSubgroup("sensor", "c"), "verify cast failed");
    EXPECT_DEATH(root->GetCounter("g"), "verify cast failed");
    // An ordinary counter is not turned into an expiring one on request.
    EXPECT_DEATH(root->GetExpiringCounter("c"), "verify cast failed");
}
