/*
 * Registers entries in a child process, because the list runs only while a process exits, then
 * checks in the parent the exit status and what the child wrote to standard error. Each entry
 * prints its name and a semicolon, which turns the order of the calls into one string to compare.
 */
#include <util/system/atexit.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {
void Print(void* ctx)
{
    fprintf(stderr, "%s;", static_cast<const char*>(ctx));
}

void Throw(void* ctx)
{
    // Printing before the throw proves that the entry was reached.
    Print(ctx);
    throw std::runtime_error("at exit");
}

struct TEntry
{
    const char* Name;
    size_t Priority;
};

// Registers the entries in order, exits, and returns what the entries printed.
std::string RunAtExit(std::initializer_list<TEntry> entries)
{
    const std::vector<TEntry> copy(entries);
    auto child = NTesting::RunInChild([&] {
        for (const auto& e : copy) {
            // The list stores only the pointer, so the name must stay valid until the entries run;
            // the callers here pass string literals.
            AtExit(Print, const_cast<char*>(e.Name), e.Priority);
        }
        exit(0);
    });
    EXPECT_TRUE(child.Exited(0));
    return child.Err;
}
}

TEST(TAtExitTest, OrderByPriorityThenNewestFirst)
{
    struct TCase
    {
        std::initializer_list<TEntry> Entries;
        std::string Expected;
    };
    // Priorities compare as unsigned 64-bit numbers: read as signed, 1 << 63 and SIZE_MAX would be
    // negative and sort below 0.
    const TCase cases[] = {
        {{{"p0", 0}, {"p65536", 65536}, {"p1", 1}}, "p65536;p1;p0;"},
        {{{"A", 7}, {"B", 7}, {"C", 7}}, "C;B;A;"},
        {{{"low", 0}, {"max", SIZE_MAX}, {"mid", uint64_t(1) << 63}}, "max;mid;low;"},
        {{{"a1", 1}, {"b2", 2}, {"c1", 1}, {"d2", 2}}, "d2;b2;c1;a1;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunAtExit(c.Entries), c.Expected);
    }
}

TEST(TAtExitTest, EntriesRegisteredDuringExitJoinThePass)
{
    auto child = NTesting::RunInChild([] {
        AtExit(Print, const_cast<char*>("first"), 10);
        AtExit(Print, const_cast<char*>("pending"), 5);
        // Priority 20 runs first, while 10 and 5 are still waiting. The heap is consulted again
        // after each call, so the new 1000 overtakes 10, and the new 0 comes after 5.
        AtExit(
            [](void*) {
                fprintf(stderr, "registering;");
                AtExit(Print, const_cast<char*>("urgent"), 1000);
                AtExit(Print, const_cast<char*>("last"), 0);
            },
            nullptr, 20);
        exit(0);
    });
    EXPECT_TRUE(child.Exited(0));
    EXPECT_EQ(child.Err, "registering;urgent;first;pending;last;");
}

TEST(TAtExitTest, ThrowingEntryDoesNotStopTheList)
{
    auto child = NTesting::RunInChild([] {
        AtExit(Print, const_cast<char*>("after"), 1);
        // The entry leaves the heap before it is called and its exception is swallowed, so it runs
        // once and the exit status stays 0.
        AtExit(Throw, const_cast<char*>("throws"), 2);
        AtExit(Print, const_cast<char*>("before"), 3);
        exit(0);
    });
    EXPECT_TRUE(child.Exited(0));
    EXPECT_EQ(child.Err, "before;throws;after;");
}

TEST(TAtExitTest, AbnormalEndsRunNothing)
{
    auto child = NTesting::RunInChild([] {
        AtExit(Print, const_cast<char*>("ran"), 1);
        // _exit skips the C library's exit handlers, through which the list is started.
        _exit(3);
    });
    EXPECT_TRUE(child.Exited(3));
    EXPECT_EQ(child.Err, "");
}
