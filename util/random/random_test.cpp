#include "entropy.h"
#include "random.h"

#include <util/stream/input.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
std::vector<unsigned long> Draw(size_t n)
{
    std::vector<unsigned long> v;
    for (size_t i = 0; i < n; ++i) {
        v.push_back(RandomNumber<unsigned long>());
    }
    return v;
}

// Runs fn in a child (made with `forker`) and returns what it wrote to the pipe.
template <class TForker>
std::vector<unsigned long> DrawInChild(TForker forker, size_t n)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = forker();
    if (pid == 0) {
        close(fds[0]);
        const std::vector<unsigned long> v = Draw(n);
        const ssize_t written = write(fds[1], v.data(), v.size() * sizeof(unsigned long));
        _exit(written == ssize_t(v.size() * sizeof(unsigned long)) ? 0 : 1);
    }
    close(fds[1]);
    std::vector<unsigned long> v(n);
    size_t got = 0;
    while (got < n * sizeof(unsigned long)) {
        const ssize_t r = read(fds[0], reinterpret_cast<char*>(v.data()) + got, n * sizeof(unsigned long) - got);
        if (r <= 0) {
            break;
        }
        got += r;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, n * sizeof(unsigned long));
    return v;
}
}

TEST(RandomNumberTest, Widths)
{
    std::set<unsigned int> chars, shorts, ints;
    std::set<unsigned long> longs;
    for (int i = 0; i < 20000; ++i) {
        chars.insert(RandomNumber<unsigned char>());
        shorts.insert(RandomNumber<unsigned short>());
        ints.insert(RandomNumber<unsigned int>());
        longs.insert(RandomNumber<unsigned long>());
    }
    EXPECT_EQ(chars.size(), 256u);
    EXPECT_GT(shorts.size(), 15000u);
    EXPECT_GT(ints.size(), 19900u);
    EXPECT_GT(*longs.rbegin(), 1ul << 62); // the 64-bit generator fills the high bits
    EXPECT_EQ(longs.size(), 20000u);

    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(RandomNumber<unsigned long>(1), 0u);
        EXPECT_LT(RandomNumber<unsigned long>(10), 10u);
        EXPECT_LT(RandomNumber<unsigned int>(3), 3u);
    }
}

TEST(RandomNumberTest, ZeroBoundIsFatal)
{
    const auto result = NTesting::RunInChild([] { RandomNumber<unsigned long>(0); });
    EXPECT_TRUE(result.Signalled(SIGABRT)) << result.Status;
    EXPECT_NE(result.Err.find("Invalid random number range [0, 0)"), std::string::npos) << result.Err;
}

TEST(RandomNumberTest, ThreadsHaveTheirOwnSequences)
{
    std::vector<std::vector<unsigned long>> seqs(4);
    std::vector<std::thread> threads;
    for (auto& seq : seqs) {
        threads.emplace_back([&seq] { seq = Draw(8); });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<unsigned long> all;
    for (const auto& seq : seqs) {
        all.insert(seq.begin(), seq.end());
    }
    EXPECT_EQ(all.size(), 32u);
}

TEST(RandomNumberTest, ResetRandomStateStartsANewSequence)
{
    Draw(1);
    ResetRandomState();
    const auto a = Draw(4);
    ResetRandomState();
    const auto b = Draw(4);
    EXPECT_NE(a, b);
}

TEST(RandomNumberTest, AfterForkOnlyTheParentReseeds)
{
    Draw(3); // the generators and the fork handlers exist

    // A raw fork runs no handlers: its child shows what the parent would draw next.
    const auto withoutHandlers = DrawInChild([] { return pid_t(syscall(SYS_fork)); }, 6);
    const auto child = DrawInChild([] { return fork(); }, 6);
    const auto parent = Draw(6);

    EXPECT_EQ(child, withoutHandlers);
    EXPECT_NE(parent, child);
}

TEST(EntropyPoolTest, EndlessAndShared)
{
    IInputStream& pool = EntropyPool();
    EXPECT_EQ(&pool, &EntropyPool());

    std::vector<char> a(100000), b(100000);
    pool.LoadOrFail(a.data(), a.size());
    pool.LoadOrFail(b.data(), b.size());
    EXPECT_NE(a, b);
    std::set<char> values(a.begin(), a.end());
    EXPECT_EQ(values.size(), 256u);

    // Concurrent readers get distinct parts of the stream.
    std::vector<std::vector<uint64_t>> parts(4, std::vector<uint64_t>(10000));
    std::vector<std::thread> threads;
    for (auto& part : parts) {
        threads.emplace_back([&part] {
            for (uint64_t& word : part) {
                EntropyPool().LoadOrFail(&word, sizeof(word));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<uint64_t> words;
    for (const auto& part : parts) {
        words.insert(part.begin(), part.end());
    }
    EXPECT_EQ(words.size(), 40000u);

    uint64_t seed[3];
    Seed().LoadOrFail(seed, sizeof(seed));
    EXPECT_NE(seed[0], seed[1]);
}

TEST(EntropyPoolTest, ForkWhileAnotherThreadReadsThePool)
{
#if defined(K_SANITIZER_THREAD)
    GTEST_SKIP() << "ThreadSanitizer does not support new threads after a multi-threaded fork";
#endif
    EntropyPool();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&stop, &reads] {
        std::vector<char> buf(1 << 16);
        while (!stop) {
            EntropyPool().Read(buf.data(), buf.size());
            ++reads;
            std::this_thread::yield(); // lets the forking thread take the lock now and then
        }
    });
    // Fork only once the reader is in its loop, not while its thread is still being set up.
    while (reads < 2) {
        std::this_thread::yield();
    }

    // The child reads the pool and seeds a generator for a new thread; with the pool
    // left locked by the reader it would hang until the alarm.
    int hung = 0;
    for (int i = 0; i < 20; ++i) {
        const auto result = NTesting::RunInChild([] {
            char buf[64];
            EntropyPool().LoadOrFail(buf, sizeof(buf));
            std::thread fresh([] { RandomNumber<unsigned int>(); });
            fresh.join();
        },
            5);
        if (!result.Exited(0)) {
            ++hung;
        }
    }
    stop = true;
    reader.join();
    EXPECT_EQ(hung, 0);
}
