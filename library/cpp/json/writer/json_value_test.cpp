/*
 * Exercises TJsonValue from outside: constructors, the conversions that keyed access and appending
 * cause, and the transfer of content by move, swap and clear. Each test builds a small tree and
 * reads it back through the typed getters. Comparing addresses as well as contents checks that
 * references into a map or array stay usable.
 */
#include "json_value.h"

#include <gtest/gtest.h>

using NJson::EJsonValueType;
using NJson::TJsonValue;

TEST(TJsonValue, ScalarConstructors)
{
    EXPECT_EQ(TJsonValue().GetType(), EJsonValueType::Undefined);
    EXPECT_EQ(TJsonValue(5ul).GetType(), EJsonValueType::UInteger);
    EXPECT_EQ(TJsonValue(5ul).GetUInteger(), 5u);
    EXPECT_EQ(TJsonValue(-5).GetType(), EJsonValueType::Integer);
    EXPECT_EQ(TJsonValue(-5).GetInteger(), -5);
    EXPECT_EQ(TJsonValue(true).GetType(), EJsonValueType::Boolean);
    EXPECT_EQ(TJsonValue("text").GetType(), EJsonValueType::String);
    EXPECT_EQ(TJsonValue(TString("text")).GetString(), "text");
    // A getter of another type returns an empty default, so all four getters can be asked of each
    // of the four types in turn.
    for (auto type : {EJsonValueType::String, EJsonValueType::Map, EJsonValueType::Array, EJsonValueType::Integer}) {
        TJsonValue v(type);
        EXPECT_EQ(v.GetType(), type);
        EXPECT_TRUE(v.GetString().empty());
        EXPECT_TRUE(v.GetMap().empty());
        EXPECT_TRUE(v.GetArray().empty());
        EXPECT_EQ(v.GetInteger(), 0);
    }
}

TEST(TJsonValue, KeyedAccessMakesAMap)
{
    TJsonValue v(TString("discarded"));
    TJsonValue& a = v["a"];
    EXPECT_EQ(v.GetType(), EJsonValueType::Map);
    EXPECT_EQ(a.GetType(), EJsonValueType::Undefined);
    // The second lookup must find the entry the first one inserted, so the map's size stays 1.
    EXPECT_EQ(&v["a"], &a);
    EXPECT_EQ(v.GetMap().size(), 1u);

    a = TJsonValue(1);
    // Asking for the type already held must keep the entry, whereas the change to String further
    // down drops the map with it.
    v.SetType(EJsonValueType::Map);
    ASSERT_NE(v.FindValue("a"), nullptr);
    EXPECT_EQ(v.FindValue("a")->GetInteger(), 1);
    EXPECT_EQ(v.FindValue("b"), nullptr);
    v.SetType(EJsonValueType::String);
    EXPECT_EQ(v.GetString(), "");
    EXPECT_EQ(v.FindValue("a"), nullptr);
}

TEST(TJsonValue, AppendMakesAnArray)
{
    TJsonValue v(true);
    TJsonValue item(TString("x"));
    TJsonValue& appended = v.AppendValue(std::move(item));
    EXPECT_EQ(item.GetType(), EJsonValueType::Undefined);
    EXPECT_EQ(v.GetType(), EJsonValueType::Array);
    ASSERT_EQ(v.GetArray().size(), 1u);
    EXPECT_EQ(&v.GetArray().back(), &appended);
    EXPECT_EQ(appended.GetString(), "x");
    // Earlier elements keep their place while more are appended.
    for (int i = 0; i < 100; ++i) {
        v.AppendValue(TJsonValue(i));
    }
    // TArray is a std::deque, whose push_back leaves references to existing elements valid; a
    // std::vector would invalidate them when it reallocates.
    EXPECT_EQ(&v.GetArray().front(), &appended);
}

TEST(TJsonValue, MovesAndSwaps)
{
    TJsonValue nested;
    nested["list"].AppendValue(TJsonValue(EJsonValueType::Map))["deep"].AppendValue(TJsonValue("leaf"));
    TJsonValue moved(std::move(nested));
    EXPECT_EQ(nested.GetType(), EJsonValueType::Undefined);
    EXPECT_EQ(moved.FindValue("list")->GetArray().front().FindValue("deep")->GetArray().front().GetString(), "leaf");

    TJsonValue target(7);
    target = std::move(moved);
    EXPECT_EQ(moved.GetType(), EJsonValueType::Undefined);
    EXPECT_EQ(target.GetType(), EJsonValueType::Map);
    // Assigning a value to itself must keep the map; an assignment that cleared its target before
    // taking the source's content would lose it.
    auto& self = target;
    target = std::move(self);
    EXPECT_EQ(target.GetType(), EJsonValueType::Map);

    TJsonValue s(TString("s"));
    TJsonValue n(3);
    s.Swap(n);
    EXPECT_EQ(s.GetInteger(), 3);
    EXPECT_EQ(n.GetString(), "s");
    target.Clear();
    EXPECT_EQ(target.GetType(), EJsonValueType::Undefined);
}
