// The parts of kson_lib that need no interpreter: the block reader, the list-fragment
// parser and the limited writer.

#include "limited_kson_writer.h"
#include "list_fragment_parser.h"

#include <zr/zr/python/common/cache.h>
#include <zr/zr/python/common/stream.h>

#include <zr/zr/core/misc/error.h>

#include <util/stream/mem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZR::NPython {
namespace {

using NKson::EKsonFormat;

std::string AsString(const TSharedRef& ref)
{
    return std::string(ref.Begin(), ref.Size());
}

// Runs the parser to its end and then asks once more, because the end has to be repeatable:
// Exhausted_ stays set, so a further call returns an empty reference instead of reading again. The
// input is declared before the parser and so outlives it.
std::vector<std::string> CutItems(const std::string& data)
{
    TMemoryInput input(data.data(), data.size());
    TListFragmentParser parser(&input, 256);
    std::vector<std::string> items;
    while (auto item = parser.NextItem()) {
        items.push_back(AsString(item));
    }
    EXPECT_FALSE(parser.NextItem());
    return items;
}

TEST(TStreamReaderTest, BlocksAndPrefixes)
{
    {
        // An empty stream is finished at once, and asking for 3 bytes gives an empty reference,
        // not an error.
        TMemoryInput input("", 0);
        TStreamReader reader(&input, 8);
        EXPECT_EQ(reader.Current(), reader.End());
        EXPECT_TRUE(reader.IsFinished());
        EXPECT_FALSE(reader.ExtractPrefix(size_t(3)));
    }
    {
        // The data fills the one block exactly, and the reader must already know that nothing
        // follows it.
        std::string data(8, 'a');
        TMemoryInput input(data.data(), data.size());
        TStreamReader reader(&input, 8);
        EXPECT_TRUE(reader.IsFinished());
        EXPECT_EQ(reader.End() - reader.Current(), 8);
    }
    {
        // The 19 bytes arrive as "01234567", "89abcdef" and "XYZ". Taking 6 bytes leaves "67"
        // behind, which the reader has to keep over both refreshes until it is extracted.
        std::string data = "0123456789abcdefXYZ";
        TMemoryInput input(data.data(), data.size());
        TStreamReader reader(&input, 8);
        EXPECT_FALSE(reader.IsFinished());
        reader.Advance(8);
        EXPECT_EQ(AsString(reader.ExtractPrefix(size_t(6))), "012345");
        reader.RefreshBlock();
        reader.Advance(8);
        reader.RefreshBlock();
        EXPECT_TRUE(reader.IsFinished());
        EXPECT_EQ(reader.End() - reader.Current(), 3);
        // Across three blocks: one copied reference.
        EXPECT_EQ(AsString(reader.ExtractPrefix(reader.Current() + 2)), "6789abcdefXY");
        EXPECT_EQ(AsString(reader.ExtractPrefix(size_t(1))), "Z");
    }
}

TEST(TListFragmentParserTest, Cuts)
{
    EXPECT_EQ(CutItems(""), std::vector<std::string>{});
    EXPECT_EQ(CutItems("1;2;3"), (std::vector<std::string>{"1;", "2;", "3"}));
    EXPECT_EQ(CutItems("1;2;"), (std::vector<std::string>{"1;", "2;"}));
    // A cut falls on the first byte of the next item, so blanks after a separator belong to the
    // item before it, and leading blanks to the first item. The separators inside the nested list
    // and the attributes cut nothing.
    EXPECT_EQ(CutItems("  1 ;\n[2;[3]] ; <a=[1;2]>{b=[4;5]};"), (std::vector<std::string>{"  1 ;\n", "[2;[3]] ; ", "<a=[1;2]>{b=[4;5]};"}));
}

TEST(TListFragmentParserTest, ItemAcrossBlocks)
{
    // The big item has 2^20 - 2 bytes: 2^20 - 5 letters, two quotes and the separator. With "1;"
    // before it the first 1 MiB block is filled exactly, so the cut comes from an event in the
    // second block, at its very first byte.
    std::string big = "\"" + std::string((1 << 20) - 5, 'x') + "\";";
    std::string data = "1;" + big + "2";
    auto items = CutItems(data);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1], big);
    EXPECT_EQ(items[2], "2");
}

TEST(TListFragmentParserTest, SyntaxErrorAfterGoodItems)
{
    std::string data = "1;2;{a=};4";
    TMemoryInput input(data.data(), data.size());
    TListFragmentParser parser(&input, 256);
    std::vector<std::string> items;
    EXPECT_THROW(
        {
            while (auto item = parser.NextItem()) {
                items.push_back(AsString(item));
            }
        },
        TErrorException);
    // The error can leave NextItem from the same Read that queued the good items, before they are
    // handed out, so the test sets only an upper bound.
    EXPECT_LE(items.size(), 2u);
}

TEST(TSimpleLruCacheTest, EvictsByWeightLeastRecentlyUsedFirst)
{
    using TCache = TSimpleLruCache<TStringBuf, int>;
    auto insert = [](TCache* cache, TStringBuf key, int value, uint64_t weight) {
        cache->Insert(key, TCache::Hash(key), value, weight);
    };
    auto has = [](TCache* cache, TStringBuf key) {
        return cache->Find(key, TCache::Hash(key)) != nullptr;
    };

    TCache cache(30);
    insert(&cache, "a", 1, 10);
    insert(&cache, "b", 2, 10);
    insert(&cache, "c", 3, 10);
    // Exactly at the capacity: nothing was evicted.
    EXPECT_EQ(cache.GetSize(), 3u);
    EXPECT_EQ(cache.GetWeight(), 30u);
    // A hit on "a" makes "b" the least recently used one.
    EXPECT_EQ(*cache.Find("a", TCache::Hash("a")), 1);
    // The weight would be 40 with a capacity of 30, so one entry of weight 10 has to go.
    insert(&cache, "d", 4, 10);
    EXPECT_FALSE(has(&cache, "b"));
    EXPECT_TRUE(has(&cache, "a") && has(&cache, "c") && has(&cache, "d"));
    // Replacing a key keeps one entry with the new weight.
    insert(&cache, "a", 5, 5);
    EXPECT_EQ(*cache.Find("a", TCache::Hash("a")), 5);
    // The old weight of "a" is taken off: 10 for "c", 10 for "d" and 5 for the new "a".
    EXPECT_EQ(cache.GetWeight(), 25u);
    // A key heavier than the capacity is still cached, alone.
    insert(&cache, "", 6, 100);
    EXPECT_EQ(cache.GetSize(), 1u);
    EXPECT_TRUE(has(&cache, ""));
}

std::string Limited(int64_t limit, const std::function<void(TLimitedKsonWriter*)>& events)
{
    TLimitedKsonWriter writer(limit, EKsonFormat::Text);
    events(&writer);
    return std::string(writer.GetResult());
}

TEST(TLimitedKsonWriterTest, Limits)
{
    auto emptyMap = [](TLimitedKsonWriter* writer) {
        writer->OnBeginMap();
        writer->OnKeyedItem("a");
        writer->OnInt64Scalar(1);
        writer->OnEndMap();
    };
    // The brackets are written even with no bytes to spend, because the result must stay
    // well-formed; the key is dropped together with its value. A negative limit acts like 0.
    EXPECT_EQ(Limited(0, emptyMap), "{}");
    EXPECT_EQ(Limited(-5, emptyMap), "{}");
    EXPECT_EQ(Limited(0, [](auto* writer) { writer->OnStringScalar("abc"); }), "\"\"");
    // A number cannot be shortened without changing its value, so it is written whole past the
    // limit, while the string above is cut to nothing.
    EXPECT_EQ(Limited(0, [](auto* writer) { writer->OnInt64Scalar(12345); }), "12345");

    auto strings = [](TLimitedKsonWriter* writer) {
        writer->OnBeginList();
        for (const char* value : {"aaaa", "bbbb", "cccc"}) {
            writer->OnListItem();
            writer->OnStringScalar(value);
        }
        writer->OnEndList();
    };
    // "[" "\"aaaa\";" leave 3 of 11 bytes for the second string.
    EXPECT_EQ(Limited(11, strings), "[\"aaaa\";\"bbb\";]");

    auto nested = [](TLimitedKsonWriter* writer) {
        writer->OnBeginList();
        writer->OnListItem();
        writer->OnBeginMap();
        writer->OnKeyedItem("k");
        writer->OnStringScalar("long value");
        writer->OnKeyedItem("after");
        writer->OnInt64Scalar(1);
        writer->OnEndMap();
        writer->OnListItem();
        writer->OnInt64Scalar(2);
        writer->OnEndList();
    };
    // "[", "{", "\"k\"" and "=" take 6 of the 8 bytes, which leaves 2 for the string. The key
    // "after" and the second list item come too late and are dropped.
    EXPECT_EQ(Limited(8, nested), "[{\"k\"=\"lo\";};]");

    auto attributes = [](TLimitedKsonWriter* writer) {
        writer->OnBeginAttributes();
        writer->OnKeyedItem("a");
        writer->OnStringScalar("xxxxxxxx");
        writer->OnKeyedItem("b");
        writer->OnInt64Scalar(1);
        writer->OnEndAttributes();
        writer->OnBeginList();
        writer->OnListItem();
        writer->OnInt64Scalar(1);
        writer->OnEndList();
    };
    // "<", "\"a\"" and "=" take 5 of the 6 bytes, so one letter fits. Attributes cannot stand
    // without a value, so the list is still opened and closed, but without its item.
    EXPECT_EQ(Limited(6, attributes), "<\"a\"=\"x\";>[]");

    // Raw KSON that starts below the limit is written to its end, here in the writer's own text
    // form with a separator after the last item.
    EXPECT_EQ(Limited(2, [](auto* writer) { writer->OnRaw("[1;2;3]", NKson::EKsonType::Node); }), "[1;2;3;]");
}

} // namespace
} // namespace NZR::NPython
