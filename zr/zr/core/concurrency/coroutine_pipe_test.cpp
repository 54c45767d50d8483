/*
 * Checks the push-to-pull pipe by feeding chunks to small consumers and comparing what they read.
 * Consumers run inside Feed and Finish, so results recorded through captured references can be
 * checked as soon as those calls return. The cases cover chunk borders, empty chunks, unread
 * bytes, exceptions and destruction in mid-read. Captured variables are declared before the pipe,
 * because destroying a waiting pipe still runs consumer code.
 */
#include <zr/zr/core/concurrency/coroutine_pipe.h>

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

// Reads the stream to its end in reads of at most `readSize` bytes, recording each read.
auto MakeRecordingConsumer(size_t readSize, std::vector<std::string>* reads)
{
    return [readSize, reads](IZeroCopyInput* input) {
        while (true) {
            const char* ptr;
            auto size = input->Next(&ptr, readSize);
            // Zero means the end of the data, not a lack of data for now: in the latter case the
            // stream suspends the coroutine.
            if (size == 0) {
                return;
            }
            reads->emplace_back(ptr, size);
        }
    };
}

std::string ReadRest(IZeroCopyInput* input)
{
    std::string result;
    const char* ptr;
    while (auto size = input->Next(&ptr)) {
        result.append(ptr, size);
    }
    return result;
}

TEST(TCoroPipeTest, ChunksReachConsumerWithoutCrossingBorders)
{
    struct TCase
    {
        std::vector<std::string> Chunks;
        size_t ReadSize;
        std::vector<std::string> ExpectedReads;
    };
    // Both the chunk border and the read size cut a read: "abcde" and "fg" read by 2 give "ab",
    // "cd", "e", "fg", as "e" is not joined with "f".
    const TCase cases[] = {
        {{}, 100, {}},
        {{"", ""}, 100, {}},
        {{"abc", "defgh"}, 100, {"abc", "defgh"}},
        {{"abcde", "fg"}, 2, {"ab", "cd", "e", "fg"}},
        {{"a", "", "bc"}, 1, {"a", "b", "c"}},
    };
    for (const auto& testCase : cases) {
        std::vector<std::string> reads;
        TCoroPipe pipe(MakeRecordingConsumer(testCase.ReadSize, &reads));
        for (const auto& chunk : testCase.Chunks) {
            pipe.Feed(chunk);
        }
        pipe.Finish();
        EXPECT_EQ(testCase.ExpectedReads, reads);
    }
}

TEST(TCoroPipeTest, FixedSizeReadsSpanChunks)
{
    std::string header;
    std::string rest;
    TCoroPipe pipe([&](IZeroCopyInput* input) {
        char buffer[6];
        // LoadOrFail gathers six bytes over three chunks: "ab", "cd" and the first half of "efgh".
        // The "gh" stays for ReadRest, which then adds "ij".
        input->LoadOrFail(buffer, sizeof(buffer));
        header.assign(buffer, sizeof(buffer));
        rest = ReadRest(input);
    });
    for (auto chunk : {"ab", "cd", "efgh", "ij"}) {
        pipe.Feed(chunk);
    }
    pipe.Finish();
    EXPECT_EQ("abcdef", header);
    EXPECT_EQ("ghij", rest);
}

TEST(TCoroPipeTest, EmptyFeedDoesNotResumeConsumer)
{
    int resumes = 0;
    TCoroPipe pipe([&](IZeroCopyInput* input) {
        const char* ptr;
        while (input->Next(&ptr, 100) != 0) {
            ++resumes;
        }
    });
    pipe.Feed("x");
    EXPECT_EQ(1, resumes);
    // An empty chunk that got through would read as the end and complete the consumer, so the
    // second empty Feed would run a completed coroutine, which is fatal.
    pipe.Feed("");
    pipe.Feed(TStringBuf());
    EXPECT_EQ(1, resumes);
    pipe.Finish();
}

TEST(TCoroPipeTest, StrayDataIsReported)
{
    // The consumer reads exactly one byte and returns.
    auto readOneByte = [](IZeroCopyInput* input) {
        char c;
        input->LoadOrFail(&c, 1);
    };
    auto expectStray = [](auto action) {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const TErrorException& ex) {
            EXPECT_EQ("Stray data in stream", ex.Error().GetMessage());
            EXPECT_EQ(1, static_cast<int>(ex.Error().GetCode()));
        }
    };

    {
        // Everything read: the pipe waits for the end and finishes cleanly.
        TCoroPipe pipe(readOneByte);
        pipe.Feed("a");
        pipe.Finish();
    }
    {
        // Everything read, then more data instead of the end.
        TCoroPipe pipe(readOneByte);
        // The byte is read and the consumer returns, but the check for the end suspends, so the
        // error surfaces from the next Feed.
        pipe.Feed("a");
        expectStray([&] { pipe.Feed("b"); });
    }
    {
        // Bytes of the current chunk left unread: the same Feed fails.
        TCoroPipe pipe(readOneByte);
        expectStray([&] { pipe.Feed("ab"); });
    }
}

TEST(TCoroPipeTest, ConsumerExceptionPassesThrough)
{
    TCoroPipe pipe([](IZeroCopyInput* input) {
        const char* ptr;
        input->Next(&ptr, 1);
        // Suspends until the second Feed, so the throw surfaces there and not from the first.
        input->Next(&ptr, 1);
        throw std::runtime_error("bad record");
    });
    pipe.Feed("a");
    EXPECT_THROW(pipe.Feed("b"), std::runtime_error);
}

TEST(TCoroPipeTest, DestroyingWaitingPipeUnwindsConsumer)
{
    bool destroyed = false;
    {
        TCoroPipe pipe([&](IZeroCopyInput* input) {
            // A shared_ptr built with a deleter calls it even for a null pointer, which makes this
            // a scope guard.
            auto guard = std::shared_ptr<void>(nullptr, [&](void*) { destroyed = true; });
            ReadRest(input);
        });
        pipe.Feed("partial");
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
