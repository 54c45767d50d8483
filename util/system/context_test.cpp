/*
 * Exercises the context switch: the layout of a freshly prepared stack, the raw jump routines,
 * registers and exception state across switches, and the abort that ends a failing body. Tests
 * that go back and forth use TCoroutine, which pairs a context for the body with one for whoever
 * resumed it; Resume and Yield switch between the two. The body starts at the first Resume, and
 * its locals wait on its own stack between switches.
 */
#include "context.h"

#include <util/system/compiler.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {
constexpr size_t StackSize = 256 * 1024;

// A coroutine on its own stack that hands control back to its caller on Yield().
class TCoroutine : public ITrampoLine
{
public:
    // The 64 spare bytes leave room for a stackOffset of up to 64, which moves the stack's end off
    // its alignment. The body does not run yet; the context only records this object as its entry.
    explicit TCoroutine(std::function<void(TCoroutine&)> body, size_t stackOffset = 0)
        : Stack_(new char[StackSize + 64])
        , Body_(std::move(body))
        , Context_(TContClosure{this, TArrayRef<char>(Stack_.get(), StackSize + stackOffset)})
    {
    }

    // Runs the coroutine until it yields or finishes.
    void Resume()
    {
        // Caller_ is saved anew at each call, so control returns to the latest resumer. Must not
        // be called once Finished() is true: DoRun would then return and the process abort.
        Caller_.SwitchTo(&Context_);
    }

    void Yield()
    {
        Context_.SwitchTo(&Caller_);
    }

    bool Finished() const
    {
        return Finished_;
    }

    TExceptionSafeContext& Context()
    {
        return Context_;
    }

    char* StackBegin() const
    {
        return Stack_.get();
    }

private:
    void DoRun() override
    {
        Body_(*this);
        Finished_ = true;
        Context_.SwitchTo(&Caller_); // for good
    }

    // Declared before Context_, whose constructor already writes the entry words into this memory.
    std::unique_ptr<char[]> Stack_;
    std::function<void(TCoroutine&)> Body_;
    TExceptionSafeContext Caller_;
    TExceptionSafeContext Context_;
    bool Finished_ = false;
};

// Keeps values live across a switch so that they sit in callee-saved registers.
K_NO_INLINE uint64_t MixAcrossSwitch(TCoroutine& other, volatile uint64_t* seed)
{
    // Six values, as many as the general registers a switch saves (rbx, rbp, r12 to r15). The
    // volatile reads must happen before the switch, so the sum cannot reload them afterwards.
    uint64_t a = seed[0], b = seed[1], c = seed[2], d = seed[3], e = seed[4], f = seed[5];
    other.Resume();
    return a * 3 + b * 5 + c * 7 + d * 11 + e * 13 + f * 17;
}
}

TEST(ContextTest, PreparedStackLayout)
{
    // The start shifted by 7 and the varying size put the end at different distances from a
    // 64-byte boundary. At most 7 + 4096 + 63 = 4166 of the 4224 bytes are used.
    for (size_t offset : {0, 1, 13, 63}) {
        std::unique_ptr<char[]> stack(new char[4096 + 128]);
        char* begin = stack.get() + 7;
        const size_t size = 4096 + offset;
        ITrampoLine entry;
        TContMachineContext ctx(TContClosure{&entry, TArrayRef<char>(begin, size)});

        const uintptr_t boundary = reinterpret_cast<uintptr_t>(begin + size) & ~uintptr_t(63);
        const uint64_t sp = JmpBufStackReg(ctx.Registers);
        // Three 8-byte words lie below the boundary, hence 24. Adding 8 gives boundary - 16, still
        // a multiple of 16.
        EXPECT_EQ(sp, boundary - 24) << offset;
        const uint64_t* words = reinterpret_cast<const uint64_t*>(sp);
        EXPECT_EQ(words[0], 0u);
        EXPECT_EQ(words[1], reinterpret_cast<uint64_t>(&entry));
        EXPECT_EQ(words[2], reinterpret_cast<uint64_t>(&entry));
        EXPECT_EQ(JmpBufProgrReg(ctx.Registers), reinterpret_cast<uint64_t>(&ContextTrampoLine));
        EXPECT_EQ(JmpBufFrameReg(ctx.Registers), 0u);
        // Entry alignment as the calling convention wants it.
        EXPECT_EQ((sp + 8) % 16, 0u);
    }
}

TEST(ContextTest, SetJmpLongJmp)
{
    TMyJmpBuf buf;
    // Volatile because it changes between the returns of __mysetjmp: a copy kept in a register
    // would be put back to its old value by the jump.
    volatile int passes = 0;
    const int value = __mysetjmp(buf);
    passes = passes + 1;
    if (passes == 1) {
        EXPECT_EQ(value, 0);
        __mylongjmp(buf, 0); // 0 arrives as 1
    } else if (passes == 2) {
        EXPECT_EQ(value, 1);
        __mylongjmp(buf, 42);
    }
    // Only the third return gets here: passes runs 1, 2, 3 while value runs 0, 1, 42.
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(value, 42);
}

TEST(ContextTest, PingPong)
{
    std::vector<int> trace;
    TCoroutine coro([&](TCoroutine& self) {
        int local = 100;
        for (int i = 0; i < 3; ++i) {
            trace.push_back(local + i);
            self.Yield();
        }
        trace.push_back(local + 99);
    },
        13);

    for (int i = 0; i < 3; ++i) {
        trace.push_back(i);
        coro.Resume();
        EXPECT_FALSE(coro.Finished());
    }
    // The third Yield is still pending; this fourth Resume ends the loop and pushes 100 + 99.
    coro.Resume();
    EXPECT_TRUE(coro.Finished());
    EXPECT_EQ(trace, (std::vector<int>{0, 100, 1, 101, 2, 102, 199}));
}

TEST(ContextTest, CalleeSavedValuesSurviveSwitches)
{
    volatile uint64_t seeds[2][6] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    uint64_t inner = 0;
    TCoroutine other([&](TCoroutine& self) {
        // Runs its own live values across a switch back into the test body.
        uint64_t x = seeds[1][0], y = seeds[1][1], z = seeds[1][2];
        self.Yield();
        inner = x * 19 + y * 23 + z * 29;
    });

    const uint64_t expected = 1 * 3 + 2 * 5 + 3 * 7 + 4 * 11 + 5 * 13 + 6 * 17;
    // The first call returns at the coroutine's Yield, the second after it has set inner and
    // finished. Each must give 3 + 10 + 21 + 44 + 65 + 102 = 245.
    EXPECT_EQ(MixAcrossSwitch(other, seeds[0]), expected);
    EXPECT_EQ(MixAcrossSwitch(other, seeds[0]), expected);
    EXPECT_TRUE(other.Finished());
    EXPECT_EQ(inner, 7u * 19 + 8 * 23 + 9 * 29);
}

TEST(ContextTest, ExceptionStateStaysWithItsContext)
{
    bool sawNoExceptionInB = false;
    bool sawNoUncaughtInB = false;
    TCoroutine b([&](TCoroutine&) {
        sawNoExceptionInB = std::current_exception() == nullptr;
        sawNoUncaughtInB = std::uncaught_exceptions() == 0;
    });

    std::string rethrown;
    TCoroutine a([&](TCoroutine& self) {
        try {
            throw std::runtime_error("handled in A");
        } catch (const std::exception&) {
            self.Yield(); // the test body runs B meanwhile
            try {
                throw; // the exception being handled is back
            } catch (const std::runtime_error& e) {
                rethrown = e.what();
            }
        }
    });

    a.Resume();
    // A is suspended inside its catch block, yet nothing is being handled here, because the switch
    // restored the test body's own state.
    EXPECT_EQ(std::current_exception(), nullptr);
    b.Resume();
    EXPECT_TRUE(b.Finished());
    EXPECT_TRUE(sawNoExceptionInB);
    EXPECT_TRUE(sawNoUncaughtInB);
    a.Resume();
    EXPECT_TRUE(a.Finished());
    EXPECT_EQ(rethrown, "handled in A");
    EXPECT_EQ(std::current_exception(), nullptr);
}

TEST(ContextTest, BodyThatThrowsOrReturnsAborts)
{
    struct TThrowing : ITrampoLine
    {
        void DoRun() override
        {
            throw std::runtime_error("coroutine failed");
        }
    };
    struct TReturning : ITrampoLine
    {
        void DoRun() override
        {
            fprintf(stderr, "body ran\n");
        }
    };

    auto run = [](ITrampoLine* body) {
        // A child process takes the expected abort, which would otherwise end the whole test
        // program.
        return NTesting::RunInChild([body] {
            std::unique_ptr<char[]> stack(new char[StackSize]);
            TExceptionSafeContext caller;
            TExceptionSafeContext ctx(TContClosure{body, TArrayRef<char>(stack.get(), StackSize)});
            caller.SwitchTo(&ctx);
            fprintf(stderr, "resumed\n");
        });
    };

    TThrowing throwing;
    auto result = run(&throwing);
    EXPECT_TRUE(result.Signalled(SIGABRT)) << result.Status;
    EXPECT_NE(result.Err.find("Uncaught exception in coroutine: (std::runtime_error) coroutine failed\n"), std::string::npos) << result.Err;
    EXPECT_EQ(result.Err.find("resumed"), std::string::npos);

    TReturning returning;
    result = run(&returning);
    EXPECT_TRUE(result.Signalled(SIGABRT)) << result.Status;
    // Comparing the whole text also shows that a plain return writes no exception message.
    EXPECT_EQ(result.Err, "body ran\n");
}
