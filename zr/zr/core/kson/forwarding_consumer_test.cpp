/*
 * Drives a forwarding consumer by hand and compares two logs: what the targets received and what
 * the consumer handled itself. The completion action writes "Done" into the consumer's own log, so
 * its place among the "My ..." entries shows when forwarding ended. The tests cover single nodes,
 * attributes, map fragments, several targets, raw input and the misuse that has to abort.
 */
#include "forwarding_consumer.h"
#include "consumer_test_helpers.h"

#include <gtest/gtest.h>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

using TEvents = std::vector<TString>;

// Records its own events ("My ..."); a key "fwd" (or a list item when ForwardListItems is
// set) starts forwarding the value to the targets; "fwd-fragment" after a map opens
// forwards the rest of the map.
class TTestForwardingConsumer
    : public TForwardingKsonConsumer
{
public:
    TEvents Events;
    // Not owned. Forward takes its vector by value, so each call gets a copy and the same targets
    // serve again for the next forwarding.
    std::vector<IKsonConsumer*> Targets;
    bool ForwardListItems = false;
    // Makes OnMyBeginMap forward the rest of the map, up to but not including its closing event.
    bool ForwardMapFragment = false;

    void StartNode()
    {
        Forward(
            Targets, [this] { Events.push_back("Done"); }, EKsonType::Node);
    }

private:
    // Own unsigned, double, boolean and attribute events have no override here and would abort the
    // test; own raw input is parsed by the base.
    void OnMyStringScalar(TStringBuf value) override { Events.push_back("My String " + TString(value)); }
    void OnMyInt64Scalar(int64_t value) override { Events.push_back("My Int64 " + ::ToString(value)); }
    void OnMyEntity() override { Events.push_back("My Entity"); }
    void OnMyBeginList() override { Events.push_back("My BeginList"); }
    void OnMyEndList() override { Events.push_back("My EndList"); }
    void OnMyEndMap() override { Events.push_back("My EndMap"); }

    void OnMyListItem() override
    {
        Events.push_back("My ListItem");
        if (ForwardListItems) {
            StartNode();
        }
    }

    void OnMyBeginMap() override
    {
        Events.push_back("My BeginMap");
        if (ForwardMapFragment) {
            // Called inside the handler of the opening event, so that event stays in the own log
            // and the targets start with the first key.
            Forward(
                Targets, [this] { Events.push_back("Done"); }, EKsonType::MapFragment);
        }
    }

    void OnMyKeyedItem(TStringBuf key) override
    {
        Events.push_back("My Key " + TString(key));
        if (key == "fwd") {
            StartNode();
        }
    }
};

// The 5 is a complete node at depth 0, so "Done" comes at once and the 6 is already the consumer's
// own.
TEST(TForwardingKsonConsumerTest, NodeForwardsOneScalar)
{
    TRecordingKsonConsumer target;
    TTestForwardingConsumer consumer;
    consumer.Targets = {&target};
    consumer.StartNode();
    consumer.OnInt64Scalar(5);
    consumer.OnInt64Scalar(6);
    EXPECT_EQ(target.Events, TEvents{"Int64 5"});
    EXPECT_EQ(consumer.Events, (TEvents{"Done", "My Int64 6"}));
}

// The depth returns to 0 twice, after the attributes and after the list. The targets must still
// get the list, and only the entity after it is an own event.
TEST(TForwardingKsonConsumerTest, NodeWithAttributesEndsAfterTheValue)
{
    TRecordingKsonConsumer target;
    TTestForwardingConsumer consumer;
    consumer.Targets = {&target};
    consumer.StartNode();
    consumer.OnBeginAttributes();
    consumer.OnKeyedItem("a");
    consumer.OnInt64Scalar(1);
    consumer.OnEndAttributes();
    consumer.OnBeginList();
    consumer.OnListItem();
    consumer.OnInt64Scalar(2);
    consumer.OnEndList();
    consumer.OnEntity();
    EXPECT_EQ(target.Events, (TEvents{"BeginAttributes", "Key a", "Int64 1", "EndAttributes", "BeginList", "ListItem", "Int64 2", "EndList"}));
    EXPECT_EQ(consumer.Events, (TEvents{"Done", "My Entity"}));
}

// The inner map brings the depth from 1 back to 0 without ending the fragment, as key "b" still
// reaches the target. The last OnEndMap would take the depth to -1, so "Done" is logged before "My
// EndMap".
TEST(TForwardingKsonConsumerTest, MapFragmentEndsBeforeTheClosingEvent)
{
    TRecordingKsonConsumer target;
    TTestForwardingConsumer consumer;
    consumer.Targets = {&target};
    consumer.ForwardMapFragment = true;
    consumer.OnBeginMap();
    consumer.OnKeyedItem("a");
    consumer.OnBeginMap();
    consumer.OnEndMap();
    consumer.OnKeyedItem("b");
    consumer.OnInt64Scalar(2);
    consumer.OnEndMap();
    EXPECT_EQ(target.Events, (TEvents{"Key a", "BeginMap", "EndMap", "Key b", "Int64 2"}));
    EXPECT_EQ(consumer.Events, (TEvents{"My BeginMap", "Done", "My EndMap"}));
}

// Each list item starts a new forwarding, which works only if the previous one left the object
// idle at depth 0. The raw "[1]" reaches both targets in one piece and ends its node by itself.
// The final OnEndList comes while idle and must not log a third "Done".
TEST(TForwardingKsonConsumerTest, SeveralTargetsAndRepeatedForwarding)
{
    TRecordingKsonConsumer first;
    TRecordingKsonConsumer second;
    TTestForwardingConsumer consumer;
    consumer.Targets = {&first, &second};
    consumer.ForwardListItems = true;
    consumer.OnBeginList();
    consumer.OnListItem();
    consumer.OnBeginMap();
    consumer.OnKeyedItem("x");
    consumer.OnEntity();
    consumer.OnEndMap();
    consumer.OnListItem();
    consumer.OnRaw("[1]", EKsonType::Node);
    consumer.OnEndList();
    TEvents expected{"BeginMap", "Key x", "Entity", "EndMap", "Raw 0 [1]"};
    EXPECT_EQ(first.Events, expected);
    EXPECT_EQ(second.Events, expected);
    EXPECT_EQ(consumer.Events, (TEvents{"My BeginList", "My ListItem", "Done", "My ListItem", "Done", "My EndList"}));
}

// Raw input that arrives while idle is split into events, unlike the raw value forwarded whole in
// the test above.
TEST(TForwardingKsonConsumerTest, OwnRawIsParsedAndRouted)
{
    TRecordingKsonConsumer target;
    TTestForwardingConsumer consumer;
    consumer.Targets = {&target};
    // The key "fwd" inside the raw map starts forwarding of the value that follows it.
    consumer.OnRaw("{a=1;fwd=[x];b=#}", EKsonType::Node);
    EXPECT_EQ(target.Events, (TEvents{"BeginList", "ListItem", "String x", "EndList"}));
    EXPECT_EQ(consumer.Events, (TEvents{"My BeginMap", "My Key a", "My Int64 1", "My Key fwd", "Done", "My Key b", "My Entity", "My EndMap"}));
}

// Makes the protected Forward callable from the tests and overrides no handler, so the aborting
// defaults stay in place.
class TIdleForwardingConsumer
    : public TForwardingKsonConsumer
{
public:
    using TForwardingKsonConsumer::Forward;
};

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test program.
TEST(TForwardingKsonConsumerDeathTest, Misuse)
{
    TRecordingKsonConsumer target;
    EXPECT_DEATH({
        TIdleForwardingConsumer consumer;
        consumer.OnInt64Scalar(1);
    },
        "ZR_ABORT");
    EXPECT_DEATH({
        TIdleForwardingConsumer consumer;
        consumer.Forward(std::vector<IKsonConsumer*>{});
    },
        "ZR_ASSERT");
    // The first call still waits for its value, so the second one finds the consumer list
    // non-empty.
    EXPECT_DEATH({
        TIdleForwardingConsumer consumer;
        consumer.Forward(&target);
        consumer.Forward(&target);
    },
        "ZR_ASSERT");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
