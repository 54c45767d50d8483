/*
 * Checks how TTempBuf handles share pooled buffers and how TAdditionalStorage places extra bytes
 * behind an object. The buffer tests follow one cycle: a handle takes a buffer, appends advance
 * its fill mark, and the last release makes the memory available to the next request. Copies see
 * one common fill mark, while a move empties its source.
 */
#include <util/generic/kexception.h>
#include <util/memory/addstorage.h>
#include <util/memory/tempbuf.h>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <cstring>
#include <thread>
#include <vector>

TEST(TTempBuf, Sizes)
{
    EXPECT_EQ(TTempBuf().Size(), 65536u);
    EXPECT_EQ(TTempBuf(100).Size(), 65536u);
    EXPECT_EQ(TTempBuf(65536).Size(), 65536u);
    // One byte above 65536 is no longer rounded to the standard size but gets exactly what was
    // asked for.
    EXPECT_EQ(TTempBuf(65537).Size(), 65537u);
}

TEST(TTempBuf, PoolReusesReleasedBuffer)
{
    const char* first = nullptr;
    {
        TTempBuf a;
        a.Append("abc", 3);
        first = a.Data();
    }
    TTempBuf b;
    EXPECT_EQ(b.Data(), first);
    // The three bytes written through the earlier handle must not count for the new user of the
    // same memory.
    EXPECT_EQ(b.Filled(), 0u);

    // Two buffers in use at once are different.
    TTempBuf c;
    EXPECT_NE(c.Data(), b.Data());
}

TEST(TTempBuf, AppendProceedAndExhaustion)
{
    TTempBuf b;
    b.Append("xy", 2);
    EXPECT_EQ(b.Filled(), 2u);
    EXPECT_EQ(b.Left(), 65534u);
    // Proceed returns the position before the step: with 2 bytes filled, it gives offset 2 and
    // leaves the current position at 5.
    char* cur = b.Proceed(3);
    EXPECT_EQ(cur, b.Data() + 2);
    EXPECT_EQ(b.Current(), b.Data() + 5);

    TTempBuf fresh;
    std::vector<char> big(65537, 'z');
    try {
        fresh.Append(big.data(), big.size());
        FAIL();
    } catch (const kexception& e) {
        EXPECT_THAT(e.what(), ::testing::EndsWith("temp buf exhausted(65536, 65537)"));
    }
    // The size check comes before the copy, so a refused append leaves the fill mark unchanged.
    EXPECT_EQ(fresh.Filled(), 0u);
}

TEST(TTempBuf, CopiesShareBufferAndFill)
{
    TTempBuf a;
    TTempBuf b = a;
    a.Append("q", 1);
    EXPECT_EQ(b.Filled(), 1u);
    EXPECT_EQ(a.Data(), b.Data());

    TTempBuf c = std::move(b);
    EXPECT_TRUE(b.IsNull());
    EXPECT_EQ(c.Data(), a.Data());
}

TEST(TTempBuf, ReleasedOnAnotherThread)
{
    TTempBuf* moved = nullptr;
    std::thread t([&moved] {
        moved = new TTempBuf();
        moved->Append("t", 1);
    });
    t.join();
    // The owning thread's pool is gone; the buffer is freed when released here.
    EXPECT_EQ(moved->Filled(), 1u);
    delete moved;
    TTempBuf local;
    EXPECT_EQ(local.Filled(), 0u);
}

TEST(TTempBufDeathTest, ProceedBeyondLeftAsserts)
{
    TTempBuf b;
    EXPECT_DEATH(b.Proceed(65537), "off <= Left\\(\\)");
}

namespace {
class TTail : public TAdditionalStorage<TTail>
{
public:
    int Value = 7;
};
}

TEST(TAdditionalStorage, TailBehindObject)
{
    // The 100 in parentheses is the number of extra bytes, not an address to construct at.
    TTail* t = new (100) TTail();
    EXPECT_EQ(t->AdditionalDataLength(), 100u);
    EXPECT_EQ(static_cast<char*>(t->AdditionalData()), reinterpret_cast<char*>(t) + TTail::CombinedSizeOfInstanceWithTInfo());
    EXPECT_EQ(TTail::CombinedSizeOfInstanceWithTInfo(), 16u);
    memset(t->AdditionalData(), 1, 100);
    // Filling the whole tail must leave the object's own field intact.
    EXPECT_EQ(t->Value, 7);
    delete t;
}
