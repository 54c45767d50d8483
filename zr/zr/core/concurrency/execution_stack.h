#pragma once

// Execution stacks of fibers and coroutines: an anonymous mapping with an inaccessible
// guard region below and above the usable area, in two kinds (Small 256 KiB, Large 8 MiB).
// Released stacks go back to a process-wide pool of their kind (up to 1024 each) and are
// handed out again, most recently returned first. CreateExecutionStack is thread-safe; a
// stack object itself belongs to one owner at a time.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

enum class EExecutionStackKind
{
    Small = 0, // 256 KiB
    Large = 1, // 8 MiB
};

inline constexpr size_t SmallExecutionStackSize = 256 * 1024;
inline constexpr size_t LargeExecutionStackSize = 8 * 1024 * 1024;

class TExecutionStackBase
{
public:
    virtual ~TExecutionStackBase() = default;

    // The lowest byte of the usable area; 16-byte aligned.
    char* GetStack() const
    {
        return Stack_;
    }

    // The usable size: the requested size rounded up to whole pages.
    size_t GetSize() const
    {
        return Size_;
    }

protected:
    char* Stack_ = nullptr;
    const size_t Size_;

    explicit TExecutionStackBase(size_t size);
};

// The usable area sits between two guard regions of 256 pages each.
class TExecutionStack
    : public TExecutionStackBase
{
public:
    explicit TExecutionStack(size_t size);
    ~TExecutionStack();

    TExecutionStack(const TExecutionStack&) = delete;
    TExecutionStack& operator=(const TExecutionStack&) = delete;

    static size_t GetGuardSize();

private:
    char* Base_ = nullptr;
};

// Takes a stack of the kind from its pool or maps a new one; dropping the last owner
// returns it to the pool (or unmaps it when the pool is full).
std::shared_ptr<TExecutionStack> CreateExecutionStack(EExecutionStackKind kind);

// The most idle stacks the pool of the kind keeps (1024).
int GetFiberStackPoolSize(EExecutionStackKind kind);

// The number of idle stacks the pool of the kind holds now.
int GetPooledExecutionStackCount(EExecutionStackKind kind);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
