/*
 * Checks the guid text form in both directions: fixed values, accepted and refused spellings, the
 * throwing overload, and random guids sent through text and back.
 */
#include <library/cpp/zr/misc/guid.h>
#include <library/cpp/zr/exception/exception.h>

#include <gtest/gtest.h>

#include <unordered_set>

namespace NZR {
namespace {

TEST(TGuidTest, TextForm)
{
    struct TCase
    {
        TGuid Guid;
        TStringBuf Text;
    };
    // Constructor arguments run from the least significant part, so the text shows them reversed.
    // 0x00010000 must print as "10000": only leading zeros go.
    const TCase cases[] = {
        {TGuid(), "0-0-0-0"},
        {TGuid(4, 3, 2, 1), "1-2-3-4"},
        {TGuid(0x1234, 0x12345, 0xf, 0x10), "10-f-12345-1234"},
        {TGuid(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF), "ffffffff-ffffffff-ffffffff-ffffffff"},
        {TGuid(0x00010000, 0x01000000, 0x100, 0), "0-100-1000000-10000"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(ToString(testCase.Guid), testCase.Text);
        TGuid parsed;
        ASSERT_TRUE(TGuid::FromString(testCase.Text, &parsed)) << testCase.Text;
        EXPECT_EQ(parsed, testCase.Guid);
    }
    EXPECT_EQ(ToString(TGuid(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)).size(), static_cast<size_t>(MaxGuidStringSize));

    auto parsed = TGuid::FromString("1-2-3-4");
    EXPECT_EQ(parsed.Parts32[0], 4u);
    EXPECT_EQ(parsed.Parts32[3], 1u);
    // Part 1 is the upper half of the first 64-bit word, as on a little-endian machine.
    EXPECT_EQ(parsed.Parts64[0], 4u + (uint64_t(3) << 32));
}

TEST(TGuidTest, ParsingIsLenientOnlyAboutZerosAndCase)
{
    EXPECT_EQ(ToString(TGuid::FromString("0000000a-B-c-D")), "a-b-c-d");
    EXPECT_EQ(ToString(TGuid::FromString("FFFFFFFF-0-0-00000000")), "ffffffff-0-0-0");

    // Covers empty input, too few and too many groups, empty groups, a ninth significant digit,
    // and foreign characters including spaces.
    const TStringBuf refused[] = {
        "",
        "1-2-3",
        "1-2-3-4-5",
        "1--3-4",
        "-1-2-3",
        "1-2-3-4-",
        "100000000-0-0-0",
        "1-2-3-g",
        "1-2-3-4 ",
        " 1-2-3-4",
        "1_2_3_4",
    };
    for (auto text : refused) {
        // Nonzero parts, so that even an empty guid written on failure would show.
        TGuid untouched(1, 1, 1, 1);
        EXPECT_FALSE(TGuid::FromString(text, &untouched)) << text;
        EXPECT_EQ(untouched, TGuid(1, 1, 1, 1));
    }

    try {
        TGuid::FromString("1-2");
        ADD_FAILURE();
    } catch (const TSimpleException& ex) {
        EXPECT_STREQ(ex.what(), "Error parsing GUID \"1-2\"");
    }
}

TEST(TGuidTest, RandomGuidsRoundTrip)
{
    std::unordered_set<TGuid> seen;
    for (int index = 0; index < 1000; ++index) {
        auto guid = TGuid::Create();
        EXPECT_FALSE(guid.IsEmpty());
        // insert reports false in second for a duplicate; the set relies on the std::hash
        // specialisation.
        EXPECT_TRUE(seen.insert(guid).second);
        EXPECT_EQ(TGuid::FromString(ToString(guid)), guid);
    }
}

} // namespace
} // namespace NZR
