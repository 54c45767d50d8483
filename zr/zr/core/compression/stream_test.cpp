/*
 * Exercises the cursor of TVectorRefsSource over empty and split ranges, exact and short reads,
 * the appending sink, and the saturating size limit.
 */
#include "stream.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

TEST(TVectorRefsSourceTest, WalksRangesAndPassesOverEmptyOnes)
{
    std::vector<TSharedRef> refs{MakeRef("ab"), MakeRef(""), MakeRef("cd")};
    TVectorRefsSource source(refs);
    EXPECT_EQ(source.Available(), 4u);

    size_t length;
    const char* piece = source.Peek(&length);
    EXPECT_EQ(TStringBuf(piece, length), "ab");

    source.Skip(2);
    piece = source.Peek(&length);
    EXPECT_EQ(TStringBuf(piece, length), "cd");
    EXPECT_EQ(source.Available(), 2u);

    source.Skip(1);
    piece = source.Peek(&length);
    EXPECT_EQ(TStringBuf(piece, length), "d");
    EXPECT_EQ(source.Available(), 1u);

    // Five are requested with one left: the source stops at the end, and Peek turns to null with
    // length 0.
    source.Skip(5);
    EXPECT_EQ(source.Available(), 0u);
    EXPECT_EQ(source.Peek(&length), nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(TVectorRefsSourceTest, SkipAcrossSeveralRanges)
{
    std::vector<TSharedRef> refs{MakeRef("abc"), MakeRef("d"), MakeRef(""), MakeRef("efgh")};
    TVectorRefsSource source(refs);
    // Takes 3 + 1 + 0 + 1 bytes, ending inside the fourth range.
    source.Skip(5);
    size_t length;
    const char* piece = source.Peek(&length);
    EXPECT_EQ(TStringBuf(piece, length), "fgh");
    EXPECT_EQ(source.Available(), 3u);
}

TEST(TVectorRefsSourceTest, OnlyEmptyRangesAreAtTheEnd)
{
    for (size_t count : {0, 1, 3}) {
        std::vector<TSharedRef> refs(count, MakeRef(""));
        TVectorRefsSource source(refs);
        // Starts nonzero so that the expected 0 must have been written by Peek.
        size_t length = 1;
        EXPECT_EQ(source.Available(), 0u);
        EXPECT_EQ(source.Peek(&length), nullptr);
        EXPECT_EQ(length, 0u);
    }
}

TEST(TReadTest, ExactReadsAcrossRanges)
{
    // Nine bytes for an eight-byte read, so the z must remain. It also ends the \x08 escape, as it
    // is no hex digit.
    std::vector<TSharedRef> refs{MakeRef("\x01\x02"), MakeRef("\x03"), MakeRef("\x04\x05\x06\x07\x08z")};
    TVectorRefsSource source(refs);
    uint64_t value = 0;
    ReadPod(&source, value);
    // ReadPod keeps host byte order; this value assumes a little-endian host.
    EXPECT_EQ(value, 0x0807060504030201ULL);
    EXPECT_EQ(source.Available(), 1u);

    char nothing;
    Read(&source, &nothing, 0);
    EXPECT_EQ(source.Available(), 1u);
}

TEST(TReadTest, ZeroBytesFromEmptySource)
{
    // Peek may give a null piece here, which Read must not copy from.
    snappy::ByteArraySource source(nullptr, 0);
    char nothing;
    EXPECT_NO_THROW(Read(&source, &nothing, 0));
}

TEST(TReadTest, ShortSourceThrowsWithoutConsuming)
{
    std::vector<TSharedRef> refs{MakeRef("abc"), MakeRef("de")};
    TVectorRefsSource source(refs);
    char buffer[8];
    EXPECT_THROW(Read(&source, buffer, 6), TErrorException);
    // The length check comes before the first Skip, so all five bytes are still there.
    EXPECT_EQ(source.Available(), 5u);

    uint64_t value;
    EXPECT_THROW(ReadPod(&source, value), TErrorException);
}

TEST(TDynamicByteArraySinkTest, Appends)
{
    TBlob blob;
    TDynamicByteArraySink sink(&blob);
    sink.Append("abc", 3);
    sink.Append("", 0);
    sink.Append("de", 2);
    EXPECT_EQ(TStringBuf(blob.Begin(), blob.Size()), "abcde");
}

TEST(TExpansionLimitTest, Saturates)
{
    EXPECT_EQ(GetExpansionLimit(10, 255, 64), 10u * 255 + 64);
    // Half the range times 255 exceeds 64 bits, so the result is pinned to the maximum.
    EXPECT_EQ(GetExpansionLimit(~0ULL / 2, 255, 64), ~0ULL);
    // The limit itself is allowed; only 101 is over it.
    EXPECT_NO_THROW(CheckDeclaredSize("x", 100, 100));
    EXPECT_THROW(CheckDeclaredSize("x", 101, 100), TErrorException);
}

} // namespace
} // namespace NZR::NCompression
