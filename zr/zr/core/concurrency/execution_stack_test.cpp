/*
 * Checks stack geometry, reuse through the pools, the pool limit and the guard regions. The pools
 * are process-wide and outlive a test, so idle counts are compared with a value read just before
 * or with the limit, not with zero. Writes to the guards happen in a child process, since they are
 * meant to kill it.
 */
#include <zr/zr/core/concurrency/execution_stack.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TExecutionStackTest, KindsHaveTheirSizesAndAlignedStacks)
{
    struct TCase
    {
        EExecutionStackKind Kind;
        size_t Size;
    };
    for (auto [kind, size] : {
             TCase{EExecutionStackKind::Small, 256 * 1024},
             TCase{EExecutionStackKind::Large, 8 * 1024 * 1024}}) {
        auto stack = CreateExecutionStack(kind);
        EXPECT_EQ(stack->GetSize(), size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(stack->GetStack()) % 16, 0u);
        // The whole usable area is writable.
        stack->GetStack()[0] = 1;
        stack->GetStack()[stack->GetSize() - 1] = 1;
    }
}

TEST(TExecutionStackTest, RequestedSizeIsRoundedUpToPages)
{
    // With 4096-byte pages, 5000 becomes 8192, which lies within the checked range of 5000 up to
    // 9096.
    TExecutionStack stack(5000);
    EXPECT_EQ(stack.GetSize() % 4096, 0u);
    EXPECT_GE(stack.GetSize(), 5000u);
    EXPECT_LT(stack.GetSize(), 5000u + 4096u);
}

TEST(TExecutionStackTest, ReleasedStackIsReusedWithItsContents)
{
    char* address = nullptr;
    {
        auto stack = CreateExecutionStack(EExecutionStackKind::Small);
        // The raw address outlives the shared_ptr on purpose: the pool keeps the mapping, so it
        // can be compared and the byte read back later.
        address = stack->GetStack();
        address[100] = 42;
    }
    auto pooled = GetPooledExecutionStackCount(EExecutionStackKind::Small);
    EXPECT_GE(pooled, 1);

    auto stack = CreateExecutionStack(EExecutionStackKind::Small);
    EXPECT_EQ(stack->GetStack(), address) << "the most recently returned stack comes back first";
    EXPECT_EQ(stack->GetStack()[100], 42) << "a pooled stack is not cleaned";
    EXPECT_EQ(GetPooledExecutionStackCount(EExecutionStackKind::Small), pooled - 1);

    // The kinds have separate pools.
    auto large = CreateExecutionStack(EExecutionStackKind::Large);
    EXPECT_NE(large->GetStack(), address);
}

TEST(TExecutionStackTest, PoolKeepsAtMostItsLimit)
{
    const auto limit = GetFiberStackPoolSize(EExecutionStackKind::Small);
    EXPECT_EQ(limit, 1024);
    {
        std::vector<std::shared_ptr<TExecutionStack>> stacks;
        // Holding limit + 8 stacks at once makes the release overflow the pool: 1024 are kept and
        // at least 8 are unmapped, whatever was idle before.
        for (int index = 0; index < limit + 8; ++index) {
            stacks.push_back(CreateExecutionStack(EExecutionStackKind::Small));
        }
    }
    EXPECT_EQ(GetPooledExecutionStackCount(EExecutionStackKind::Small), limit);
}

// A plain build dies of SIGSEGV; under a sanitizer the runtime reports the fault and exits.
bool FaultedOnGuard(int status)
{
    // A child that survives the write exits with status 0, which matches neither half.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
        (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

TEST(TExecutionStackDeathTest, GuardRegionsFault)
{
    struct TCase
    {
        const char* Name;
        ptrdiff_t Offset; // from the stack's start; the size is added for the upper guard
        bool Upper;
    };
    // Offset -1 hits the last byte of the lower guard; offset 0 plus the size hits the first byte
    // of the upper one, so both edges are tested exactly.
    for (auto [name, offset, upper] : {TCase{"below", -1, false}, TCase{"above", 0, true}}) {
        EXPECT_EXIT({
            auto stack = CreateExecutionStack(EExecutionStackKind::Small);
            volatile char* byte = stack->GetStack() + offset + (upper ? stack->GetSize() : 0);
            *byte = 1;
            _exit(0);
        },
            FaultedOnGuard, "")
            << name;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
