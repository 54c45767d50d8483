/*
 * Covers the input operations on top of plain and zero-copy sources: loading, skipping, reading up
 * to a delimiter and copying the rest. On the zero-copy side, one Skip or Read may stop at the end
 * of a lent piece, while ReadTo and ReadAll carry on across pieces.
 */
#include "stream_test_helpers.h"

#include <util/generic/kexception.h>
#include <util/stream/input.h>
#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

TEST(IInputStream, ReadZeroCallsNothing)
{
    TChunkedInput in("abc");
    char buf[4];
    EXPECT_EQ(in.Read(buf, 0), 0u);
    EXPECT_EQ(in.ReadCalls, 0);
}

TEST(IInputStream, LoadAndLoadOrFail)
{
    TChunkedInput in("abcdef", 2);
    char buf[8] = {};
    EXPECT_EQ(in.Load(buf, 5), 5u);
    EXPECT_STREQ(buf, "abcde");

    TChunkedInput three("pqr", 1);
    char five[6] = {};
    try {
        three.LoadOrFail(five, 5);
        FAIL();
    } catch (const kexception& e) {
        EXPECT_THAT(e.what(), ::testing::MatchesRegex("util/stream/input\\.cpp:[0-9]+: Failed to read required number of bytes from stream! Expected: 5, gained: 3!"));
    }
    // The three bytes that came are kept despite the exception; the zeroed array terminates them.
    EXPECT_STREQ(five, "pqr");
}

TEST(IInputStream, DefaultReadTo)
{
    TString st("keep");
    TChunkedInput empty("");
    EXPECT_EQ(empty.ReadTo(st, 'q'), 0u);
    EXPECT_EQ(st, "keep");

    TChunkedInput in("pqr");
    EXPECT_EQ(in.ReadTo(st, 'q'), 2u);
    EXPECT_EQ(st, "p");
    // Nothing past the delimiter is consumed, so the 'r' is still there.
    EXPECT_EQ(in.Left(), 1u);

    TChunkedInput noDelim("pqr");
    // With no delimiter, the rest of the input is the line, and the count equals the stored
    // length.
    EXPECT_EQ(noDelim.ReadTo(st, 'x'), 3u);
    EXPECT_EQ(st, "pqr");
}

TEST(IInputStream, DefaultSkipAndReadAll)
{
    TChunkedInput small(TString(150, 'x'), 7);
    // DoSkip changes its method at 128 bytes; this skip of 200 and the one of 50 below lie on
    // either side. This one also runs into the end of input.
    EXPECT_EQ(small.Skip(200), 150u);

    TChunkedInput shortSkip(TString(100, 'x'), 7);
    EXPECT_EQ(shortSkip.Skip(50), 50u);
    EXPECT_EQ(shortSkip.Left(), 50u);

    TChunkedInput big(TString(100000, 'y'), 4096);
    EXPECT_EQ(big.Skip(70000), 70000u);
    TString rest;
    TStringOutput out(rest);
    EXPECT_EQ(big.ReadAll(out), 30000u);
    EXPECT_EQ(rest, TString(30000, 'y'));
}

TEST(IZeroCopyInput, Defaults)
{
    // Skip stops at the end of the lent chunk.
    TChunkedZeroCopyInput in("abcdefgh", 3);
    EXPECT_EQ(in.Skip(5), 3u);
    char buf[8] = {};
    // The skip used up "abc", so the read starts at the second piece and ends with it.
    EXPECT_EQ(in.Read(buf, 8), 3u);
    EXPECT_STREQ(buf, "def");

    TChunkedZeroCopyInput all("abcdefgh", 3);
    TString s;
    TStringOutput out(s);
    EXPECT_EQ(all.ReadAll(out), 8u);
    EXPECT_EQ(s, "abcdefgh");
}

TEST(IZeroCopyInput, FastReadTo)
{
    TChunkedZeroCopyInput lf("\nx", 10);
    TString st("old");
    EXPECT_EQ(lf.ReadTo(st, '\n'), 1u);
    EXPECT_EQ(st, "");
    EXPECT_EQ(lf.Pos(), 1u); // 'x' was given back

    // A delimiter in a later chunk; the line spans chunks.
    TChunkedZeroCopyInput spans("abcdefg\nrest", 3);
    // The pieces are "abc", "def" and "g\nr". The 'r' lent along with the delimiter must be given
    // back, or the next line would start at 'e'.
    EXPECT_EQ(spans.ReadTo(st, '\n'), 8u);
    EXPECT_EQ(st, "abcdefg");
    EXPECT_EQ(spans.ReadTo(st, '\n'), 4u);
    EXPECT_EQ(st, "rest");
    EXPECT_EQ(spans.ReadTo(st, '\n'), 0u);
    EXPECT_EQ(st, "rest");
}

TEST(IZeroCopyInput, NextWithLimit)
{
    TMemoryInput in("abcdef");
    const char* p = nullptr;
    EXPECT_EQ(in.Next(&p, 2), 2u);
    EXPECT_EQ(TStringBuf(p, 2), "ab");
    // Without a limit, the whole rest is lent at once: 6 - 2 = 4 bytes.
    EXPECT_EQ(in.Next(&p), 4u);
    EXPECT_EQ(in.Next(&p), 0u);
}
