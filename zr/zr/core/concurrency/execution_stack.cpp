/*
 * Maps guarded memory for fibers to run on and recycles it through one pool per stack kind.
 * CreateExecutionStack picks the pool; Allocate pops an idle stack or maps a new one and wraps it
 * in a shared_ptr whose deleter calls Reclaim, which keeps the stack or deletes it. Idle stacks
 * sit in a vector under a spin lock, while an atomic count beside it decides admission, so a
 * refused stack is unmapped without that lock being held.
 */
#include "execution_stack.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/memory/blob.h>
#include <library/cpp/zr/memory/ref_tracked.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <util/system/guard.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Stack failures other than running out of memory end the process.
[[noreturn]] void DieOnStackFailure(const char* message, const char* sizeName, size_t size)
{
    // The system error is captured first, because fprintf may itself change errno.
    auto error = TError::FromSystem();
    fprintf(stderr, "%s (%s: %zu)\n%s\n", message, sizeName, size, ToString(error).c_str());
    ZR_ABORT();
}

std::atomic<int> SmallFiberStackPoolSize = 1024;
std::atomic<int> LargeFiberStackPoolSize = 1024;

} // namespace

////////////////////////////////////////////////////////////////////////////////

TExecutionStackBase::TExecutionStackBase(size_t size)
    : Size_(RoundUpToPage(size))
{ }

size_t TExecutionStack::GetGuardSize()
{
    // With 4 KiB pages this is 1 MiB per guard, so a Small stack takes 256 KiB + 2 MiB of address
    // space.
    return GetPageSize() * 256;
}

TExecutionStack::TExecutionStack(size_t size)
    : TExecutionStackBase(size)
{
    auto guardSize = GetGuardSize();
    auto* base = ::mmap(nullptr, Size_ + 2 * guardSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        // Running out of memory leaves through _exit with status 9, which skips static destructors
        // and exit handlers.
        if (errno == ENOMEM) {
            fprintf(stderr, "Out-of-memory condition detected while allocating execution stack; terminating\n");
            ::_exit(9);
        }
        DieOnStackFailure("Failed to allocate execution stack", "Size", Size_);
    }
    Base_ = static_cast<char*>(base);

    if (::mprotect(Base_, guardSize, PROT_NONE) != 0) {
        DieOnStackFailure("Failed to protect execution stack from below", "GuardSize", guardSize);
    }
    // mprotect needs a page-aligned address: Base_ comes from mmap, and guardSize and Size_ are
    // whole pages, so this guard begins right after the last usable byte.
    if (::mprotect(Base_ + guardSize + Size_, guardSize, PROT_NONE) != 0) {
        DieOnStackFailure("Failed to protect execution stack from above", "GuardSize", guardSize);
    }

    Stack_ = Base_ + guardSize;
    ZR_VERIFY((reinterpret_cast<uintptr_t>(Stack_) & 15) == 0);
}

// The length must match the one mapped in the constructor, so that both guards go together with
// the usable area.
TExecutionStack::~TExecutionStack()
{
    ::munmap(Base_, Size_ + 2 * GetGuardSize());
}

////////////////////////////////////////////////////////////////////////////////

namespace {

template <EExecutionStackKind Kind, size_t Size>
class TPooledExecutionStack
    : public TExecutionStack
    , public TRefTracked<TPooledExecutionStack<Kind, Size>>
{
public:
    TPooledExecutionStack()
        : TExecutionStack(Size)
    { }
};

// The idle stacks of one kind. The count is raised before a push and lowered after a
// pop, and the limit is enforced on the count alone.
template <EExecutionStackKind Kind, size_t Size>
class TExecutionStackPool
{
public:
    using TStack = TPooledExecutionStack<Kind, Size>;

    static TExecutionStackPool* Get()
    {
        // Never destroyed: fibers may return stacks during and after static destruction.
        static auto* pool = new TExecutionStackPool();
        return pool;
    }

    std::shared_ptr<TExecutionStack> Allocate()
    {
        TStack* stack = nullptr;
        // Pop may find nothing even when Count_ is positive, because Reclaim raises the count
        // before it pushes; a new stack is mapped then.
        if (Pop(&stack)) {
            Count_.fetch_sub(1);
        } else {
            stack = new TStack();
        }
        // The deleter receives a base pointer; the downcast holds because stacks wrapped here are
        // created as TStack.
        return std::shared_ptr<TExecutionStack>(stack, [](TExecutionStack* stack) {
            Get()->Reclaim(static_cast<TStack*>(stack));
        });
    }

    void Reclaim(TStack* stack)
    {
        while (true) {
            auto count = Count_.load();
            if (count >= GetFiberStackPoolSize(Kind)) {
                delete stack;
                break;
            }
            // Winning the exchange reserves a place before the push. With 1023 idle and two
            // threads returning stacks, one moves the count to 1024; the other fails, reads 1024
            // on the next round and deletes its stack.
            if (Count_.compare_exchange_weak(count, count + 1)) {
                Push(stack);
                break;
            }
        }
        // The exchange does not pass the limit it was checked against, so this applies when the
        // limit has dropped since; at most one stack is trimmed.
        if (Count_.load() > GetFiberStackPoolSize(Kind)) {
            TStack* extra = nullptr;
            if (Pop(&extra)) {
                Count_.fetch_sub(1);
                delete extra;
            }
        }
    }

    int GetCount() const
    {
        // Concurrent calls can make this larger than the vector's size, but not smaller.
        return Count_.load();
    }

private:
    NThreading::TSpinLock Lock_;
    std::vector<TStack*> Stacks_;
    std::atomic<int> Count_ = 0;

    void Push(TStack* stack)
    {
        auto guard = Guard(Lock_);
        Stacks_.push_back(stack);
    }

    bool Pop(TStack** stack)
    {
        auto guard = Guard(Lock_);
        if (Stacks_.empty()) {
            return false;
        }
        *stack = Stacks_.back();
        Stacks_.pop_back();
        return true;
    }
};

using TSmallStackPool = TExecutionStackPool<EExecutionStackKind::Small, SmallExecutionStackSize>;
using TLargeStackPool = TExecutionStackPool<EExecutionStackKind::Large, LargeExecutionStackSize>;

} // namespace

std::shared_ptr<TExecutionStack> CreateExecutionStack(EExecutionStackKind kind)
{
    switch (kind) {
        case EExecutionStackKind::Small:
            return TSmallStackPool::Get()->Allocate();
        case EExecutionStackKind::Large:
            return TLargeStackPool::Get()->Allocate();
    }
    ZR_ABORT();
}

int GetFiberStackPoolSize(EExecutionStackKind kind)
{
    switch (kind) {
        case EExecutionStackKind::Small:
            // Relaxed order is enough: the limit is a lone number that publishes no other data.
            return SmallFiberStackPoolSize.load(std::memory_order_relaxed);
        case EExecutionStackKind::Large:
            return LargeFiberStackPoolSize.load(std::memory_order_relaxed);
    }
    ZR_ABORT();
}

int GetPooledExecutionStackCount(EExecutionStackKind kind)
{
    switch (kind) {
        case EExecutionStackKind::Small:
            return TSmallStackPool::Get()->GetCount();
        case EExecutionStackKind::Large:
            return TLargeStackPool::Get()->GetCount();
    }
    ZR_ABORT();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
