/*
 * Checks which stream calls the writer makes and in what order, against an output that lends
 * blocks of a fixed size and logs each call. The log and the data are compared after the writer's
 * scope ends, because its destructor gives the unused rest back. Another test fills the blocks of
 * TBlobOutput in place, and a death test oversteps a block.
 */
#include <zr/zr/core/misc/zero_copy_writer.h>
#include <zr/zr/core/misc/blob_output.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// A zero-copy output with small fixed blocks that records every call.
class TRecordingOutput
    : public IZeroCopyOutput
{
public:
    explicit TRecordingOutput(size_t blockSize)
        : BlockSize_(blockSize)
    { }

    std::string Data;
    std::vector<std::string> Calls;

private:
    const size_t BlockSize_;

    void DoWrite(const void* buffer, size_t length) override
    {
        Calls.push_back("write " + std::to_string(length));
        Data.append(static_cast<const char*>(buffer), length);
    }

    size_t DoNext(void** ptr) override
    {
        Calls.push_back("next");
        auto size = Data.size();
        // The block becomes part of Data at once, so a rest not returned would show up as question
        // marks. Growing may move the string: only the pointer from the latest call can be relied
        // on.
        Data.resize(size + BlockSize_, '?');
        *ptr = Data.data() + size;
        return BlockSize_;
    }

    void DoUndo(size_t length) override
    {
        Calls.push_back("undo " + std::to_string(length));
        Data.resize(Data.size() - length);
    }
};

TEST(TZeroCopyOutputStreamWriterTest, FreshWriterLeavesTheStreamUnchanged)
{
    TRecordingOutput output(8);
    {
        TZeroCopyOutputStreamWriter writer(&output);
        EXPECT_EQ(writer.RemainingBytes(), 0u);
        EXPECT_EQ(writer.GetTotalWrittenSize(), 0u);
    }
    EXPECT_EQ(output.Data, "");
    // One block is taken and returned whole by the constructor; the destructor adds no further
    // call, as nothing remains.
    EXPECT_EQ(output.Calls, (std::vector<std::string>{"next", "undo 8"}));
}

TEST(TZeroCopyOutputStreamWriterTest, WritesTakeTheBlockOrTheStream)
{
    struct TCase
    {
        std::vector<std::string> Writes;
        std::vector<std::string> Calls; // after the constructor's "next", "undo 8"
    };
    // With blocks of 8, the one-byte first write of each case is slow and leaves a fresh block. In
    // the fourth case 9 bytes do not fit the 8 left, so all go to the stream in one call; in the
    // last, 1234 and 5678 fill the block and 9 finds no room, hence "undo 0".
    const TCase cases[] = {
        // The first write finds no room (the empty rest is given back): it goes to the
        // stream, then a block is taken.
        {{"abc"}, {"undo 0", "write 3", "next", "undo 8"}},
        // Exactly the remaining room: the fast path, leaving nothing to give back.
        {{"a", "12345678"}, {"undo 0", "write 1", "next"}},
        {{"a", "12"}, {"undo 0", "write 1", "next", "undo 6"}},
        {{"a", "123456789"}, {"undo 0", "write 1", "next", "undo 8", "write 9", "next", "undo 8"}},
        {{"a", "1234", "5678", "9"}, {"undo 0", "write 1", "next", "undo 0", "write 1", "next", "undo 8"}},
    };
    for (const auto& testCase : cases) {
        TRecordingOutput output(8);
        std::string expected;
        {
            TZeroCopyOutputStreamWriter writer(&output);
            for (const auto& piece : testCase.Writes) {
                writer.Write(piece.data(), piece.size());
                expected += piece;
                // Checked while a block may still be borrowed: its unused bytes must not count.
                EXPECT_EQ(writer.GetTotalWrittenSize(), expected.size());
            }
        }
        EXPECT_EQ(output.Data, expected);
        std::vector<std::string> calls = {"next", "undo 8"};
        calls.insert(calls.end(), testCase.Calls.begin(), testCase.Calls.end());
        EXPECT_EQ(output.Calls, calls) << testCase.Writes.size();
    }
}

TEST(TZeroCopyOutputStreamWriterTest, EncoderWritesInPlaceThroughBlobOutput)
{
    TBlobOutput output;
    {
        TZeroCopyOutputStreamWriter writer(&output);
        writer.Write("x", 1);
        for (int index = 0; index < 10000; ++index) {
            if (writer.RemainingBytes() < 1) {
                writer.ObtainNextBlock();
            }
            *writer.Current() = static_cast<char>('a' + index % 26);
            writer.Advance(1);
        }
        EXPECT_EQ(writer.GetTotalWrittenSize(), 10001u);
    }
    auto ref = output.Flush();
    ASSERT_EQ(ref.Size(), 10001u);
    EXPECT_EQ(ref.Begin()[0], 'x');
    EXPECT_EQ(ref.Begin()[1], 'a');
    // The letter for index 9999 stands at 10000, behind the x; 9999 % 26 is 15, so it is a p.
    EXPECT_EQ(ref.Begin()[10000], static_cast<char>('a' + 9999 % 26));
}

using TZeroCopyOutputStreamWriterDeathTest = ::testing::Test;

TEST_F(TZeroCopyOutputStreamWriterDeathTest, AdvanceBeyondTheBlock)
{
    // The statement runs in a child process. Nine bytes against a block of eight break the check
    // in Advance, which must end the process with SIGILL and print the condition.
    EXPECT_EXIT(
        {
            TRecordingOutput output(8);
            TZeroCopyOutputStreamWriter writer(&output);
            writer.ObtainNextBlock();
            writer.Advance(9);
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(bytes <= RemainingBytes_\\)");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
