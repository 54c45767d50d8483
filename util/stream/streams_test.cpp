/*
 * Drives the concrete streams through their public calls and checks the returned counts together
 * with the storage underneath. Inputs and outputs are mostly built over small local blocks,
 * strings or buffers, so a test can compare the bytes directly. Lending is the recurring pattern:
 * Next hands out a run of the stream's own storage and Undo takes back its tail. Error texts are
 * matched with a digit pattern for the position, so code may move within its file, but rewording a
 * message breaks a test.
 */
#include "stream_test_helpers.h"

#include <util/generic/buffer.h>
#include <util/generic/kexception.h>
#include <util/stream/buffer.h>
#include <util/stream/counting.h>
#include <util/stream/mem.h>
#include <util/stream/multi.h>
#include <util/stream/null.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstring>

using ::testing::MatchesRegex;

TEST(TMemoryOutput, Exhaustion)
{
    char block[4];
    TMemoryOutput out(block, sizeof(block));
    // Filling the block to its last byte must succeed; the exception belongs to the first byte
    // beyond it.
    out.Write("pqrs", 4);
    EXPECT_EQ(TStringBuf(block, 4), "pqrs");
    try {
        out.Write('t');
        FAIL();
    } catch (const kexception& e) {
        EXPECT_THAT(e.what(), MatchesRegex("util/stream/mem\\.cpp:[0-9]+: memory output stream exhausted"));
    }

    char fresh[4] = {'0', '0', '0', '0'};
    TMemoryOutput other(fresh, sizeof(fresh));
    // Five bytes do not fit into four, and the write is refused whole: no prefix is copied and all
    // four stay available.
    EXPECT_THROW(other.Write("pqrst", 5), kexception);
    EXPECT_EQ(TStringBuf(fresh, 4), "0000");
    EXPECT_EQ(other.Avail(), 4u);

    void* p;
    EXPECT_EQ(other.Next(&p), 4u);
    // Next lent all 4 bytes and Undo(1) returns one, so the next call lends that one. With nothing
    // left, Next throws instead of returning 0.
    other.Undo(1);
    EXPECT_EQ(other.Avail(), 1u);
    other.Next(&p);
    EXPECT_THROW(other.Next(&p), kexception);
}

TEST(TMemoryInput, ReadUndoAndReadTo)
{
    TMemoryInput in(TStringBuf("line1\nline2"));
    TString st;
    // The count includes the delimiter and the string does not: 5 characters plus the newline make
    // 6, leaving 5 of the 11 bytes.
    EXPECT_EQ(in.ReadTo(st, '\n'), 6u);
    EXPECT_EQ(st, "line1");
    EXPECT_EQ(in.Avail(), 5u);
    const char* p;
    EXPECT_EQ(in.Next(&p), 5u);
    in.Undo(2);
    EXPECT_EQ(in.Avail(), 2u);
    // Zeroed and one byte longer than the 2 bytes read, so the result is terminated for the string
    // comparison.
    char buf[3] = {};
    EXPECT_EQ(in.Read(buf, 3), 2u);
    EXPECT_STREQ(buf, "e2");
    EXPECT_TRUE(in.Exhausted());
}

TEST(TStringOutput, ZeroCopyGrowth)
{
    TString s;
    s.reserve(48);
    s.append("abc");
    // Read back because reserve may round 48 up; the expectations below depend on the real
    // capacity.
    const size_t cap = s.capacity();
    TStringOutput out(s);
    void* p;
    const size_t lent = out.Next(&p);
    EXPECT_EQ(lent, cap - 3);
    EXPECT_EQ(s.capacity(), cap);
    EXPECT_EQ(static_cast<char*>(p), s.begin() + 3);
    out.Undo(lent);
    EXPECT_EQ(s, "abc");

    // A full string first reserves the next power of two of capacity + 16 (the standard
    // string may round the request up), then lends all of the spare capacity.
    TString full(48, 'x');
    ASSERT_EQ(full.size(), full.capacity());
    TStringOutput fullOut(full);
    const size_t fullLent = fullOut.Next(&p);
    // 48 + 16 is 64, already a power of two, so 64 is the smallest capacity allowed here.
    EXPECT_GE(full.capacity(), 64u);
    EXPECT_EQ(fullLent, full.capacity() - 48u);
    EXPECT_EQ(full.size(), full.capacity());
    fullOut.Undo(fullLent);
    EXPECT_EQ(full.size(), 48u);

    TString keep("pre");
    TStringOutput app(keep);
    app << "fix" << 1;
    EXPECT_EQ(keep, "prefix1");
}

TEST(TStringOutputDeathTest, UndoTooMuch)
{
    TString s("ab");
    TStringOutput out(s);
    EXPECT_DEATH(out.Undo(3), "VERIFY failed \\(.*\\): trying to undo more bytes than actually written\n  util/stream/str\\.cpp:[0-9]+\n  DoUndo\\(\\): requirement len <= S_->size\\(\\) failed");
}

TEST(TStringInput, SeesAppendedBytes)
{
    TString s("ab");
    TStringInput in(s);
    char buf[4] = {};
    EXPECT_EQ(in.Read(buf, 4), 2u);
    // The input points at the string object, not its bytes, so this append may reallocate. Reading
    // resumes at position 2.
    s.append("cd");
    EXPECT_EQ(in.Read(buf, 4), 2u);
    EXPECT_EQ(TStringBuf(buf, 2), "cd");
    EXPECT_EQ(in.Read(buf, 4), 0u);
}

TEST(TStringStream, ReadAndWrite)
{
    TStringStream ss;
    ss << "pq";
    char c;
    EXPECT_EQ(ss.Read(&c, 1), 1u);
    EXPECT_EQ(c, 'p');
    // Writing appends at the end and leaves the read position at 1, so the next read gets "qr".
    ss << "r";
    char rest[4] = {};
    EXPECT_EQ(ss.Read(rest, 4), 2u);
    EXPECT_STREQ(rest, "qr");

    TStringStream copy = ss;
    EXPECT_EQ(copy.Str(), "pqr");
    EXPECT_EQ(copy.Read(rest, 4), 0u); // the read position was copied

    // The position must be rewound with the string: left at 3, it would make the three bytes of
    // "new" look already read.
    ss.Clear();
    EXPECT_EQ(ss.Read(rest, 4), 0u);
    ss << "new";
    EXPECT_EQ(ss.Read(rest, 4), 3u);
}

TEST(TBufferOutput, OwnAndCallersBuffer)
{
    TBufferOutput own(16);
    own << "hello" << ' ' << 42;
    EXPECT_EQ(TStringBuf(own.Buffer()), "hello 42");

    TBuffer external;
    external.Append("x", 1);
    {
        TBufferOutput out(external);
        out.Write("yz", 2);
        void* p;
        const size_t lent = out.Next(&p);
        EXPECT_GT(lent, 0u);
        memcpy(p, "!", 1);
        // One lent byte was filled, so all the others go back; otherwise they would count as
        // content.
        out.Undo(lent - 1);
    }
    EXPECT_EQ(TStringBuf(external), "xyz!");
}

TEST(TMultiInput, StraddlingLine)
{
    TMemoryInput first(TStringBuf("pq"));
    TMemoryInput second(TStringBuf("r\ns"));
    TMultiInput in(&first, &second);
    TString st;
    // The line takes "pq" from the first input and "r" plus the delimiter from the second: 2 + 2 =
    // 4.
    EXPECT_EQ(in.ReadTo(st, '\n'), 4u);
    EXPECT_EQ(st, "pqr");
    EXPECT_EQ(in.ReadTo(st, '\n'), 1u);
    EXPECT_EQ(st, "s");
    char c;
    EXPECT_EQ(in.Read(&c, 1), 0u);
    EXPECT_EQ(in.ReadTo(st, '\n'), 0u);

    TMemoryInput a(TStringBuf("ab"));
    TMemoryInput b(TStringBuf("cd"));
    TMultiInput seq(&a, &b);
    char buf[4];
    EXPECT_EQ(seq.Load(buf, 4), 4u);
    EXPECT_EQ(TStringBuf(buf, 4), "abcd");
}

TEST(TNullStreams, DropEverything)
{
    TNullIO& null = NPrivate::StdNullStream();
    EXPECT_EQ(&null, &NPrivate::StdNullStream());
    char buf[4];
    EXPECT_EQ(null.Read(buf, 4), 0u);
    EXPECT_EQ(null.Skip(4), 0u);
    TString st("keep");
    EXPECT_EQ(null.ReadTo(st, '\n'), 0u);
    // A ReadTo that finds the input at its end leaves the target string untouched.
    EXPECT_EQ(st, "keep");
    null << "dropped" << 5;
}

TEST(TCountingOutput, CountsEveryWriteForm)
{
    TRecordingOutput slave;
    TCountingOutput out(&slave);
    out.Write("abc", 3);
    out.Write('d');
    const IOutputStream::TPart parts[] = {TStringBuf("ef"), TStringBuf("ghi")};
    out.Write(parts, 2);
    // Three bytes, one character and parts of 2 + 3 bytes add up to 9.
    EXPECT_EQ(out.Counter(), 9u);
    EXPECT_EQ(slave.Data, "abcdefghi");
    out.Flush();
    out.Finish();
    EXPECT_EQ(slave.FlushCalls, 0); // not passed on
}
