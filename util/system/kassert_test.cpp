/*
 * Checks the fatal reports and the stack capture they rely on. A failing check ends in abort(), so
 * each one runs in a child process, and the parent examines the signal and the captured stderr.
 * The backtrace tests run in the test process itself, as they end nothing. Helpers with external
 * linkage give the symboliser names to find.
 */
#include <util/stream/str.h>
#include <util/system/backtrace.h>
#include <util/system/kassert.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

// Exported (the build links with -rdynamic) so that the backtrace can name them.
K_NO_INLINE void KassertTestVerifyFails(int x)
{
    K_VERIFY(x == 1, "bad %d", x);
    __asm__ __volatile__("");
}

K_NO_INLINE void KassertTestFail()
{
    K_FAIL("gave up after %s", "three tries");
    __asm__ __volatile__("");
}

K_NO_INLINE size_t KassertTestRecurse(void** frames, size_t size, int depth)
{
    if (depth > 0) {
        const size_t n = KassertTestRecurse(frames, size, depth - 1);
        // Something left to do after the call keeps it from becoming a tail call, so each level of
        // recursion keeps a frame of its own.
        __asm__ __volatile__("");
        return n;
    }
    return BackTrace(frames, size);
}

namespace {
// Matches local time with six fractional digits and then "Z" or an offset such as +0300.
const char* TimePattern = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d{4}))";
}

TEST(TFatalReportTest, VerifyWritesReportAndStackThenAborts)
{
    auto child = NTesting::RunInChild([] { KassertTestVerifyFails(5); });
    ASSERT_TRUE(child.Signalled(SIGABRT)) << child.Status;
    // The leading ^ also requires that nothing is written to stderr ahead of the report.
    const std::regex head(std::string(R"(^VERIFY failed \()") + TimePattern +
        R"(\): bad 5\n  util/system/kassert_test\.cpp:\d+\n  KassertTestVerifyFails\(\): requirement x == 1 failed\n)");
    EXPECT_TRUE(std::regex_search(child.Err, head)) << child.Err;
    // The stack follows, symbolised: "name+offset (0xADDRESS)".
    const std::regex frame(R"(\nKassertTestVerifyFails\(int\)\+\d+ \(0x[0-9A-F]+\)\n)");
    EXPECT_TRUE(std::regex_search(child.Err, frame)) << child.Err;
    EXPECT_EQ(child.CountInErr("VERIFY failed"), 1u);
}

TEST(TFatalReportTest, FailAndMessageForms)
{
    struct TCase
    {
        std::function<void()> Body;
        std::string FirstLineEnd; // after "(<time>)"
        std::string ThirdLine;
    };
    // The macros put one blank before the format and Panic skips one. A message with its own
    // leading blank therefore keeps it, which gives two blanks after the colon. Inside a lambda
    // the function name is "operator()".
    const TCase cases[] = {
        {[] { KassertTestFail(); }, "): gave up after three tries", "  KassertTestFail() failed"},
        {[] { int v = 0; K_VERIFY(v > 0); }, "): ", "  operator()(): requirement v > 0 failed"},
        {[] { int v = 0; K_VERIFY(v > 0, " keeps its own blank"); }, "):  keeps its own blank", "  operator()(): requirement v > 0 failed"},
        {[] { int v = 0; K_ABORT_UNLESS(v, "two\nlines"); }, "): two\nlines", "  operator()(): requirement v failed"},
    };
    for (const auto& c : cases) {
        auto child = NTesting::RunInChild(c.Body);
        EXPECT_TRUE(child.Signalled(SIGABRT)) << child.Status;
        // The first ')' closes the time, so the text compared below starts there and leaves the
        // changing time out.
        const size_t close = child.Err.find(')');
        ASSERT_NE(close, std::string::npos) << child.Err;
        // The message may hold line breaks, as "two\nlines" does, so its end is found by the file
        // line that follows it.
        const size_t end = child.Err.find("\n  util/system/kassert_test.cpp:");
        ASSERT_NE(end, std::string::npos) << child.Err;
        EXPECT_EQ(child.Err.substr(close, end - close), c.FirstLineEnd);
        // This newline ends the file line; the function line starts right after it.
        const size_t third = child.Err.find('\n', end + 1);
        EXPECT_EQ(child.Err.substr(third + 1, child.Err.find('\n', third + 1) - third - 1), c.ThirdLine) << child.Err;
    }
}

TEST(TFatalReportTest, LongMessageIsReportedWhole)
{
    auto child = NTesting::RunInChild([] {
        // Long enough to show that neither the formatting nor the writing cuts the message at a
        // fixed size.
        const std::string big(200000, 'm');
        K_FAIL("<%s>", big.c_str());
    });
    EXPECT_TRUE(child.Signalled(SIGABRT));
    EXPECT_NE(child.Err.find("<" + std::string(200000, 'm') + ">\n"), std::string::npos);
}

TEST(TFatalReportTest, OnlyTheFirstFailingThreadReports)
{
    auto child = NTesting::RunInChild([] {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&ready, i] {
                ++ready;
                // Spinning until all four threads have arrived makes them fail at nearly the same
                // moment and compete for the report lock.
                while (ready.load() < 4) {
                }
                K_FAIL("thread %d", i);
            });
        }
        for (auto& t : threads) {
            // The joins do not complete: the losing threads wait for a lock that is never
            // released, until the winner's abort() ends the process.
            t.join();
        }
    });
    EXPECT_TRUE(child.Signalled(SIGABRT)) << child.Status;
    EXPECT_EQ(child.CountInErr("FAIL ("), 1u) << child.Err;
    EXPECT_EQ(child.CountInErr("() failed\n"), 1u) << child.Err;
}

namespace {
// Stands in for the stack formatter and fails a check itself, while its thread is still inside the
// first report.
void FailingFormatter(IOutputStream*, void* const*, size_t)
{
    K_FAIL("failure inside the report");
}
}

TEST(TFatalReportTest, FailureWhileReportingAbortsAtOnce)
{
    auto child = NTesting::RunInChild(
        [] {
            FormatBackTraceFn = FailingFormatter;
            K_FAIL("first");
        },
        10);
    // Not SIGALRM: the nested failure must not wait for the lock its own thread holds.
    EXPECT_TRUE(child.Signalled(SIGABRT)) << child.Status;
    EXPECT_EQ(child.CountInErr("FAIL ("), 1u) << child.Err;
    // The first message is written and flushed before the stack is printed, so it survives the
    // nested failure. The nested Panic aborts before it formats anything, so its own text must be
    // missing.
    EXPECT_NE(child.Err.find("): first\n"), std::string::npos);
    EXPECT_EQ(child.Err.find("failure inside the report"), std::string::npos);
}

TEST(TFatalReportTest, AssertPrintsStackThenAssertionMessage)
{
    auto child = NTesting::RunInChild([] {
        int x = 2;
        K_ASSERT(x == 1);
    });
    EXPECT_TRUE(child.Signalled(SIGABRT));
    const size_t assertion = child.Err.find("Assertion `false && (x == 1)' failed.");
    ASSERT_NE(assertion, std::string::npos) << child.Err;
    // " (0x" occurs in each printed frame; its first occurrence must come before the assertion
    // text.
    const size_t frame = child.Err.find(" (0x");
    EXPECT_LT(frame, assertion) << child.Err;
    EXPECT_EQ(child.Err.find("VERIFY failed"), std::string::npos);
    EXPECT_FALSE(VqIsDebuggerPresent());
}

TEST(TBackTraceTest, CaptureLimits)
{
    void* frames[400];
    frames[0] = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(BackTrace(frames, 0), 0u);
    // With size 0 the buffer must stay untouched, which the marker value shows.
    EXPECT_EQ(frames[0], reinterpret_cast<void*>(0x1234));
    // A capture returns at most size - 1 frames: none for 1, and 299 for 300 below, where the
    // recursion is deeper than the buffer.
    EXPECT_EQ(BackTrace(frames, 1), 0u);

    EXPECT_EQ(KassertTestRecurse(frames, 300, 400), 299u);
    const size_t shallow = KassertTestRecurse(frames, 300, 3);
    // Depths 3, 2, 1 and 0 make four frames, and the test's own callers add more.
    EXPECT_GT(shallow, 4u);
    EXPECT_LT(shallow, 299u);

    TBackTrace empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.PrintToString(), "");
}

TEST(TBackTraceTest, FormatsNameOffsetAndUpperCaseAddress)
{
    void* const frames[] = {
        reinterpret_cast<char*>(&KassertTestFail) + 5,
        reinterpret_cast<void*>(0xABC),
    };
    TStringStream out;
    FormatBackTrace(&out, frames, 2);
    char expectedAddress[32];
    // %lX gives the upper-case digits that the formatter has to produce.
    snprintf(expectedAddress, sizeof(expectedAddress), "%lX", reinterpret_cast<unsigned long>(frames[0]));
    EXPECT_EQ(out.Str(), TString("KassertTestFail()+5 (0x") + expectedAddress + ")\n??+0 (0xABC)\n");

    TBackTrace bt;
    bt.Capture();
    EXPECT_GT(bt.size(), 2u);
    const TString text = bt.PrintToString();
    // The capture must include the calling test body, found by the class name that gtest builds
    // from the suite and test names.
    EXPECT_NE(text.find("TBackTraceTest_FormatsNameOffsetAndUpperCaseAddress_Test::TestBody()+"), TString::npos) << text;
}
