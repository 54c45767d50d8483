/*
 * Checks the contract of the owning TKsonString and the viewing TKsonStringBuf: how null differs
 * from empty, which constructors share bytes and which copy them, and how EKsonType is printed.
 * Sharing is shown by comparing data pointers, since equal text alone would also pass for a copy.
 * Accessors on null values end the process, so they are exercised in death tests.
 */
#include "string.h"

#include <library/cpp/zr/memory/ref.h>

#include <gtest/gtest.h>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TKsonStringTest, NullStringAndView)
{
    TKsonString null;
    EXPECT_FALSE(null);
    EXPECT_FALSE(TKsonStringBuf(null));
    EXPECT_FALSE(TKsonStringBuf());
    // A null view gives a null string, not an empty one, so null survives the trip through either
    // type.
    EXPECT_FALSE(TKsonString(TKsonStringBuf()));
    EXPECT_TRUE(TKsonStringBuf(null) == TKsonStringBuf());
}

TEST(TKsonStringDeathTest, NullAccessorsAreInvariantFailures)
{
    TKsonString null;
    EXPECT_DEATH(null.AsStringBuf(), "ZR_VERIFY");
    EXPECT_DEATH(null.GetType(), "ZR_VERIFY");
    // ToString stops through a different macro than the other two accessors, hence the different
    // expected text.
    EXPECT_DEATH(null.ToString(), "ZR_ABORT");
    EXPECT_DEATH(TKsonStringBuf().AsStringBuf(), "ZR_VERIFY");
    EXPECT_DEATH(TKsonStringBuf().GetType(), "ZR_VERIFY");
}

TEST(TKsonStringTest, EmptyBytesAreNotNull)
{
    for (auto type : {EKsonType::Node, EKsonType::ListFragment, EKsonType::MapFragment}) {
        TKsonString str(TStringBuf(), type);
        // An assertion rather than an expectation: the accessors below would end the process on a
        // null string.
        ASSERT_TRUE(str);
        EXPECT_EQ(str.AsStringBuf().size(), 0u);
        EXPECT_EQ(str.GetType(), type);
        EXPECT_EQ(str.ToString(), "");
    }
}

TEST(TKsonStringTest, ConstructorsKeepBytesAndType)
{
    TString text = "[1;2]";
    auto ref = TSharedRef::FromString(TString("{a=b}"));

    // Bytes views a string literal, so it stays valid however Str stores its payload.
    struct TCase
    {
        TKsonString Str;
        TStringBuf Bytes;
        EKsonType Type;
    };
    TCase cases[] = {
        {TKsonString(TStringBuf("1;2;"), EKsonType::ListFragment), "1;2;", EKsonType::ListFragment},
        {TKsonString(text, EKsonType::Node), "[1;2]", EKsonType::Node},
        {TKsonString(ref, EKsonType::Node), "{a=b}", EKsonType::Node},
        {TKsonString(TKsonStringBuf(TStringBuf("a=1;"), EKsonType::MapFragment)), "a=1;", EKsonType::MapFragment},
        // The type is whatever the caller says, whatever the bytes.
        {TKsonString(TStringBuf("[1]"), EKsonType::MapFragment), "[1]", EKsonType::MapFragment},
    };
    for (const auto& testCase : cases) {
        ASSERT_TRUE(testCase.Str);
        EXPECT_EQ(testCase.Str.AsStringBuf(), testCase.Bytes);
        EXPECT_EQ(testCase.Str.GetType(), testCase.Type);
        TKsonStringBuf view(testCase.Str);
        // Equal pointers show that the view refers to the string's own bytes.
        EXPECT_EQ(view.AsStringBuf().data(), testCase.Str.AsStringBuf().data());
        EXPECT_EQ(view.GetType(), testCase.Type);
    }
}

TEST(TKsonStringTest, SharingAndCopying)
{
    TString text = "\x02\x0a";
    TKsonString fromString(text, EKsonType::Node);
    // No byte is copied: the string's representation is shared.
    EXPECT_EQ(fromString.AsStringBuf().data(), text.data());
    // A payload that came from a TString is handed back without a copy, unlike the holder payload
    // below.
    EXPECT_EQ(fromString.ToString().data(), text.data());

    auto ref = TSharedRef::FromString(TString("abc"));
    TKsonString fromRef(ref, EKsonType::Node);
    EXPECT_EQ(fromRef.AsStringBuf().data(), ref.Begin());
    // ToString of a holder payload makes a new string.
    EXPECT_NE(fromRef.ToString().data(), ref.Begin());
    EXPECT_EQ(fromRef.ToString(), "abc");

    // Building from a view always copies, also from a view of another string.
    TKsonString captured{TKsonStringBuf(fromRef)};
    EXPECT_NE(captured.AsStringBuf().data(), fromRef.AsStringBuf().data());
    EXPECT_EQ(captured.AsStringBuf(), "abc");

    // Copies share the payload; the bytes outlive the original.
    TKsonString copy;
    {
        // The inner scope destroys both original and moved, leaving copy as the last owner before
        // the final checks.
        TKsonString original(TStringBuf("xyz"), EKsonType::ListFragment);
        copy = original;
        EXPECT_EQ(copy.AsStringBuf().data(), original.AsStringBuf().data());
        TKsonString moved(std::move(original));
        // Compared with copy because original has been moved from; equal pointers show that the
        // move kept the payload in place.
        EXPECT_EQ(moved.AsStringBuf().data(), copy.AsStringBuf().data());
    }
    EXPECT_EQ(copy.AsStringBuf(), "xyz");
    EXPECT_EQ(copy.GetType(), EKsonType::ListFragment);
}

TEST(TKsonStringTest, EnumText)
{
    EXPECT_EQ(Format("%v %v %v", EKsonType::Node, EKsonType::ListFragment, EKsonType::MapFragment),
        "Node ListFragment MapFragment");
    // The l flag gives the lower-case underscored name and Q adds the double quotes.
    EXPECT_EQ(Format("%Qlv", EKsonType::ListFragment), "\"list_fragment\"");
    // A value without an enumerator prints as the type name with its number instead of failing.
    EXPECT_EQ(Format("%v", static_cast<EKsonType>(7)), "EKsonType(7)");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
