/*
 * Exercises the standard streams in child processes and checks the captured output and exit status
 * from the parent. The debug choice is made once per process, so each of its cases needs a fresh
 * child, which also keeps changes to the environment and to stdout away from the other tests.
 */
#include <util/stream/std.h>
#include <util/system/error.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <cstdlib>

TEST(TStdStreamsTest, WriteToStandardOutputAndError)
{
    auto child = NTesting::RunInChild([] {
        NPrivate::StdOutStream() << "to out " << 1 << Endl;
        NPrivate::StdErrStream() << "to err " << 2 << Endl;
        EXPECT_EQ(&NPrivate::StdOutStream(), &NPrivate::StdOutStream());
        EXPECT_NE(&NPrivate::StdOutStream(), &NPrivate::StdErrStream());
    });
    EXPECT_TRUE(child.Exited(0));
    EXPECT_EQ(child.Out, "to out 1\n");
    EXPECT_EQ(child.Err, "to err 2\n");
}

TEST(TStdStreamsTest, DebugStreamFollowsDbgout)
{
    struct TCase
    {
        const char* Value; // null: unset
        const char* Expected;
    };
    // Presence alone decides, so an empty value and "0" both enable the stream.
    const TCase cases[] = {
        {nullptr, ""},
        {"", "debug text\n"},
        {"0", "debug text\n"},
        {"not a number", "debug text\n"},
    };
    for (const auto& c : cases) {
        auto child = NTesting::RunInChild([&] {
            if (c.Value) {
                setenv("DBGOUT", c.Value, 1);
            } else {
                unsetenv("DBGOUT");
            }
            StdDbgStream() << "debug text" << Endl;
            // The choice is made once per process.
            if (c.Value) {
                unsetenv("DBGOUT");
            } else {
                setenv("DBGOUT", "1", 1);
            }
            StdDbgStream() << "debug text" << Endl;
        });
        EXPECT_TRUE(child.Exited(0));
        // Flipping the variable between the two writes must change nothing, so the text appears
        // twice or not at all.
        EXPECT_EQ(child.Err, std::string(c.Expected) + c.Expected) << (c.Value ? c.Value : "(unset)");
        EXPECT_EQ(child.Out, "");
    }
}

TEST(TStdStreamsTest, FailuresOfTheCLibraryThrow)
{
    struct TCase
    {
        bool Buffered;
        const char* Expected;
    };
    const TCase cases[] = {
        {false, "(No space left on device) util/stream/std.cpp:"},
        {true, "(No space left on device) util/stream/std.cpp:"},
    };
    for (const auto& c : cases) {
        auto child = NTesting::RunInChild([&] {
            // /dev/full refuses every write.
            if (!freopen("/dev/full", "w", stdout)) {
                _exit(2);
            }
            if (!c.Buffered) {
                // Without a buffer fwrite itself meets the full device; with one, the short text
                // is accepted and only the flush fails.
                setvbuf(stdout, nullptr, _IONBF, 0);
            }
            try {
                NPrivate::StdOutStream() << "lost";
                NPrivate::StdOutStream().Flush();
            } catch (const TSystemError& e) {
                const TStringBuf what(e.what());
                const bool ok = what.StartsWith(c.Expected) &&
                    what.EndsWith(c.Buffered ? ": fflush failed" : ": write failed");
                fprintf(stderr, "%s", e.what());
                // Exit codes tell the outcomes apart: 10 for the right message, 11 for a wrong
                // one, 12 when nothing was thrown, 2 when stdout could not be redirected. _exit
                // also skips the C library's flushing at exit.
                _exit(ok ? 10 : 11);
            }
            _exit(12);
        });
        EXPECT_TRUE(child.Exited(10)) << child.Status << " " << child.Err;
    }
}
