/*
 * Runs the buffered streams against two fakes: a slave that logs what the buffer hands down, and a
 * source that serves scripted chunks and logs how much was asked of it. The output tests fix when
 * bytes leave the buffer, in which grouping, and what finishing, failing and destruction do to
 * them. The input tests fix when a read goes through the buffer or around it, and that lines and
 * skips carry on across refills. Buffers are mostly tiny, so a few bytes are enough to cross a
 * boundary.
 */
#include <util/stream/buffered.h>

#include <util/generic/kexception.h>
#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {
// Records every call that reaches it; each gathered write is one entry.
class TRecordingOutput : public IOutputStream
{
public:
    std::vector<std::string> Writes; // one per DoWrite/DoWriteV call
    std::string Data;
    int Finishes = 0;
    int Flushes = 0;
    std::string DataAtFinish;
    // Switched between calls by the tests; a failing write throws before anything is recorded.
    bool FailWrites = false;

protected:
    void DoWrite(const void* buf, size_t len) override
    {
        if (FailWrites) {
            throw std::runtime_error("slave write failed");
        }
        Writes.emplace_back(static_cast<const char*>(buf), len);
        Data.append(static_cast<const char*>(buf), len);
    }

    void DoWriteV(const TPart* parts, size_t count) override
    {
        if (FailWrites) {
            throw std::runtime_error("slave write failed");
        }
        std::string all;
        for (size_t i = 0; i < count; ++i) {
            all.append(static_cast<const char*>(parts[i].buf), parts[i].len);
        }
        // The prefix tells a gathered write from a plain one. Data gets the bare bytes, so content
        // checks don't depend on the grouping.
        Writes.push_back("V:" + all);
        Data += all;
    }

    void DoFlush() override
    {
        ++Flushes;
    }

    void DoFinish() override
    {
        ++Finishes;
        // The copy lets a test prove that the last bytes arrived before the finish did.
        DataAtFinish = Data;
    }
};

// Delivers scripted chunks, at most one per Read, and records the requested sizes.
class TScriptedInput : public IInputStream
{
public:
    explicit TScriptedInput(std::deque<std::string> chunks)
        : Chunks_(std::move(chunks))
    {
    }

    std::vector<size_t> Requests;
    std::vector<size_t> Skips;

protected:
    size_t DoRead(void* buf, size_t len) override
    {
        // Logged before the end check, so a read that returns 0 counts as a request too.
        Requests.push_back(len);
        if (Chunks_.empty()) {
            return 0;
        }
        std::string& front = Chunks_.front();
        const size_t n = std::min(len, front.size());
        memcpy(buf, front.data(), n);
        // Bytes the caller had no room for stay in front for the next read. An empty chunk in the
        // script would return 0, which readers take for the end.
        front.erase(0, n);
        if (front.empty()) {
            Chunks_.pop_front();
        }
        return n;
    }

    size_t DoSkip(size_t len) override
    {
        Skips.push_back(len);
        // The base version reads and discards, so skipped bytes show up in Requests as well.
        return IInputStream::DoSkip(len);
    }

private:
    std::deque<std::string> Chunks_;
};

std::string Digits()
{
    return "0123456789";
}
}

TEST(BufferedOutput, GathersBufferedBytesWithWholeBuffers)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 8);
    out.Write("pqr", 3);
    EXPECT_TRUE(slave.Writes.empty());
    // The 3 buffered bytes and the first 5 new ones make up 8 and leave in one gathered write; the
    // other 5 wait for the flush.
    out.Write(Digits().data(), 10);
    ASSERT_EQ(slave.Writes.size(), 1u);
    EXPECT_EQ(slave.Writes[0], "V:pqr01234");
    out.Flush();
    ASSERT_EQ(slave.Writes.size(), 2u);
    EXPECT_EQ(slave.Writes[1], "56789");
    EXPECT_EQ(slave.Flushes, 0) << "Flush() does not flush the slave";
}

TEST(BufferedOutput, LargeWritePassesThrough)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 4);
    const std::string big = "abcdefghijklm"; // 13 bytes: 12 go out directly, 1 stays
    out.Write(big.data(), big.size());
    ASSERT_EQ(slave.Writes.size(), 1u);
    EXPECT_EQ(slave.Writes[0], "abcdefghijkl") << "a single part is a plain write";
    out.Finish();
    EXPECT_EQ(slave.Data, big);
}

TEST(BufferedOutput, ByteWritesHandOverFullBuffers)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 8);
    out.Write("01234567", 8);
    EXPECT_TRUE(slave.Writes.empty());
    // The write of 8 filled the buffer exactly and sent nothing. A full buffer is handed over when
    // the next byte needs room, which is here.
    out.Write('x');
    ASSERT_EQ(slave.Writes.size(), 1u);
    EXPECT_EQ(slave.Writes[0], "01234567");
    out << "yz";
    out.Finish();
    EXPECT_EQ(slave.Data, "01234567xyz");
}

TEST(BufferedOutput, SlaveSeesWholeBuffersOnly)
{
    TRecordingOutput slave;
    {
        TBufferedOutput out(&slave, 16);
        std::string expected;
        for (int i = 0; i < 200; ++i) {
            // Lengths run from 0 to 36, so there are pieces that are empty, shorter than the
            // 16-byte buffer, equal to it and longer than two of them.
            const std::string piece(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
            out.Write(piece.data(), piece.size());
            expected += piece;
        }
        // This has to come before Finish(), which may send a last part shorter than a buffer.
        for (size_t i = 0; i < slave.Writes.size(); ++i) {
            std::string w = slave.Writes[i];
            // Pieces hold lower-case letters, so this prefix can only be the recorder's marker,
            // which must not count towards the length.
            if (w.rfind("V:", 0) == 0) {
                w = w.substr(2);
            }
            EXPECT_EQ(w.size() % 16, 0u) << i;
        }
        out.Finish();
        EXPECT_EQ(slave.Data, expected);
    }
}

TEST(BufferedOutput, FinishClosesTheStream)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 8);
    out.Write("ab", 2);
    out.Finish();
    EXPECT_EQ(slave.Data, "ab");
    EXPECT_EQ(slave.Finishes, 0) << "no propagation by default";

    // Checks both ends of the message, the source file in front and the text behind, and leaves
    // the line number between them open. The 2 below is the length of ": ".
    auto expectMessage = [](auto&& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "no exception";
        } catch (const kexception& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("util/stream/buffered.cpp:", 0), 0u) << what;
            EXPECT_EQ(what.substr(what.size() - text.size() - 2), ": " + text) << what;
        }
    };
    expectMessage([&] { out.Write("c", 1); }, "cannot write to finished stream");
    expectMessage([&] { out.Write('c'); }, "cannot write to finished stream");
    void* ptr = nullptr;
    expectMessage([&] { out.Next(&ptr); }, "cannot call next in finished stream");
    expectMessage([&] { out.Undo(1); }, "cannot call undo in finished stream");
    // Unlike writes, a flush or another finish on a finished stream is accepted quietly.
    out.Flush();
    out.Finish();
    // Turning propagation on now is too late: the stream has already finished, so the next call
    // passes nothing on.
    out.SetFinishPropagateMode(true);
    out.Finish();
    EXPECT_EQ(slave.Finishes, 0);
    EXPECT_EQ(slave.Data, "ab");
}

TEST(BufferedOutput, PropagatesFinishOnceAfterTheLastBytes)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 8);
    out.SetFinishPropagateMode(true);
    out.Write("tail", 4);
    out.Finish();
    // The repeated call must not reach the slave, or Finishes would be 2.
    out.Finish();
    EXPECT_EQ(slave.Finishes, 1);
    EXPECT_EQ(slave.DataAtFinish, "tail");
}

TEST(BufferedOutput, DestructorFinishes)
{
    TRecordingOutput slave;
    {
        TBufferedOutput out(&slave, 64);
        out << "kept";
    }
    EXPECT_EQ(slave.Data, "kept");
    // A failing slave in the destructor is swallowed.
    TRecordingOutput failing;
    {
        TBufferedOutput out(&failing, 64);
        out << "lost";
        // Set after the write, which fits in the 64-byte buffer, so the error first arises when
        // the destructor hands the bytes over.
        failing.FailWrites = true;
    }
    EXPECT_TRUE(failing.Data.empty());
}

TEST(BufferedOutput, FailedHandOverKeepsTheBuffer)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 4);
    out.Write("ab", 2);
    slave.FailWrites = true;
    // 2 + 4 bytes exceed the 4-byte buffer, so this write has to hand over and meets the failing
    // slave.
    EXPECT_THROW(out.Write("cdef", 4), std::runtime_error);
    slave.FailWrites = false;
    out.Flush();
    EXPECT_EQ(slave.Data, "ab") << "buffered bytes stay, none of the new ones are stored";
}

TEST(BufferedOutput, FailedFlushStillFinishesTheSlave)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 8);
    out.SetFinishPropagateMode(true);
    out.Write("ab", 2);
    slave.FailWrites = true;
    // The caller gets the slave's write error, yet the finish is still passed on and the stream
    // counts as finished.
    EXPECT_THROW(out.Finish(), std::runtime_error);
    EXPECT_EQ(slave.Finishes, 1);
    EXPECT_THROW(out.Write("x", 1), kexception) << "finished even though Finish() threw";
}

TEST(BufferedOutput, ZeroCopy)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 8);
    out.Write("abc", 3);
    void* ptr = nullptr;
    // Next() lends the free rest of the buffer, 8 - 3 = 5 bytes, and counts all of it as written.
    // Undo(2) then takes back "gh", which leaves "abcdef".
    const size_t n = out.Next(&ptr);
    ASSERT_EQ(n, 5u);
    memcpy(ptr, "defgh", 5);
    out.Undo(2);
    out.Finish();
    EXPECT_EQ(slave.Data, "abcdef");
}

TEST(BufferedOutputDeathTest, UndoBeyondStored)
{
    TRecordingOutput slave;
    TBufferedOutput out(&slave, 8);
    out.Write("ab", 2);
    // Undoing 3 of 2 stored bytes ends the process instead of throwing, so the check needs a death
    // test.
    EXPECT_DEATH(out.Undo(3), "trying to undo more bytes than actually written");
}

TEST(BufferedOutput, ZeroLengthBufferIsRejected)
{
    TRecordingOutput slave;
    EXPECT_THROW(TBufferedOutput(&slave, 0), kexception);
    const TString text = "x";
    TStringInput in(text);
    EXPECT_THROW(TBufferedInput(&in, 0), kexception);
}

TEST(Buffered, OwnsItsSlave)
{
    TString sink;
    {
        // The first argument is the buffer size; the rest constructs the embedded slave.
        TBuffered<TStringOutput> out(4, sink);
        out << "hi";
        EXPECT_EQ(sink, "");
        // Fills the 4 bytes exactly, so nothing moves until the "?" needs room.
        out << "!!";
        EXPECT_EQ(sink, "");
        out << "?";
        EXPECT_EQ(sink, "hi!!");
        out.Finish();
        EXPECT_EQ(sink, "hi!!?");
        out.Slave().Write("+", 1); // the embedded slave writes to the same string
        EXPECT_EQ(sink, "hi!!?+");
    }
    TString sink2;
    {
        TBuffered<TStringOutput> out(1024, sink2);
        // With no Finish() call, the destructor has to deliver the text, and must do so while the
        // embedded slave still exists.
        out << "on destruction";
    }
    EXPECT_EQ(sink2, "on destruction");
}

TEST(BufferedInput, LargeReadsBypassTheBuffer)
{
    TScriptedInput slave({std::string(20000, 'a')});
    TBufferedInput in(&slave);
    std::string buf(5000, 0);
    // With an empty buffer, 5000 bytes are requested directly, while 4096 still causes a refill of
    // the default 8192 bytes. That refill leaves 8192 - 4096 = 4096 bytes, and the last read
    // returns just those without going back to the slave.
    EXPECT_EQ(in.Read(buf.data(), 5000), 5000u);
    ASSERT_EQ(slave.Requests.size(), 1u);
    EXPECT_EQ(slave.Requests[0], 5000u);
    EXPECT_EQ(in.Read(buf.data(), 4096), 4096u);
    ASSERT_EQ(slave.Requests.size(), 2u);
    EXPECT_EQ(slave.Requests[1], 8192u) << "one refill of the whole buffer";
    EXPECT_EQ(in.Read(buf.data(), 5000), 4096u) << "at most what is buffered";
    EXPECT_EQ(slave.Requests.size(), 2u);
}

TEST(BufferedInput, ReadToAcrossChunks)
{
    TScriptedInput slave({"pq", "r\ns"});
    TBufferedInput in(&slave);
    TString line = "old";
    // The line spans both chunks: "pq", then "r" and the delimiter. That is 4 bytes consumed and 3
    // stored.
    EXPECT_EQ(in.ReadTo(line, '\n'), 4u);
    EXPECT_EQ(line, "pqr");
    EXPECT_EQ(in.ReadTo(line, '\n'), 1u);
    EXPECT_EQ(line, "s");
    // The string is emptied here at the end of input, so the count is what tells the end from an
    // empty line.
    EXPECT_EQ(in.ReadTo(line, '\n'), 0u);
    EXPECT_EQ(line, "");
}

TEST(BufferedInput, ReadToWithSmallBuffer)
{
    const TString text = "first line is long\nsecond\n\nlast";
    TStringInput src(text);
    TBufferedInput in(&src, 3);
    TString line;
    std::vector<std::string> lines;
    // An empty line returns 1 for its delimiter, so the loop doesn't stop there but at the end of
    // input. The last line has no delimiter and is still delivered.
    while (in.ReadTo(line, '\n')) {
        lines.emplace_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"first line is long", "second", "", "last"}));
}

TEST(BufferedInput, SkipAndNext)
{
    TScriptedInput slave({std::string(100, 'a') + std::string(100, 'b'), std::string(50000, 'c'), "tail"});
    TBufferedInput in(&slave, 64);
    EXPECT_EQ(in.Skip(10), 10u); // refill, skip in the buffer
    EXPECT_TRUE(slave.Skips.empty());
    // The refill brought 64 bytes and 10 are used, so 54 come from the buffer and 46 from the
    // slave. The position is now 110, among the b's.
    EXPECT_EQ(in.Skip(100), 100u); // the rest of the buffer, then straight from the slave
    EXPECT_FALSE(slave.Skips.empty());
    const char* p = nullptr;
    const size_t n = in.Next(&p, 5);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(std::string(p, n), "bbbbb");
    // 115 of the first 200 bytes are gone, which leaves 85. The skip must carry on over chunk
    // ends, although the slave returns at most one chunk per read.
    EXPECT_EQ(in.Skip(1000000), 85u + 50000u + 4u);
    EXPECT_EQ(in.Skip(1), 0u);
    char c;
    EXPECT_EQ(in.Read(&c, 1), 0u);
    EXPECT_EQ(in.Read(&c, 1), 0u) << "reads keep returning 0 after the end";
}

TEST(BufferedInput, ReadAll)
{
    const TString text(30000, 'z');
    TStringInput src(text);
    TBufferedInput in(&src, 1000);
    TString all;
    TStringOutput out(all);
    // The text is 30 times the size of the buffer, so copying must go on well past one refill.
    EXPECT_EQ(in.ReadAll(out), 30000u);
    EXPECT_EQ(all.size(), 30000u);
}
