#pragma once

// TPropagatingStorage: per-request state that follows work across asynchronous
// boundaries. Each thread has a current storage (null by default); guards install one
// for a scope and restore what they found; fibers carry theirs across switches. A handle
// is a shared pointer: copies share, moves empty the source. The current storage is per
// thread and needs no lock; handles may be copied across threads.

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/ref_counted.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TPropagatingStorage
{
public:
    class TImpl
        : public TRefCounted
    { };

    TPropagatingStorage() = default;
    TPropagatingStorage(const TPropagatingStorage&) = default;
    TPropagatingStorage(TPropagatingStorage&& other) noexcept = default;
    TPropagatingStorage& operator=(const TPropagatingStorage&) = default;
    TPropagatingStorage& operator=(TPropagatingStorage&& other) noexcept = default;

    // A non-null storage over a fresh implementation object.
    static TPropagatingStorage Create();

    bool IsNull() const
    {
        return !Impl_;
    }

    bool operator==(const TPropagatingStorage& other) const = default;

private:
    TIntrusivePtr<TImpl> Impl_;
};

TPropagatingStorage& GetCurrentPropagatingStorage();
TPropagatingStorage SwapCurrentPropagatingStorage(TPropagatingStorage storage);

////////////////////////////////////////////////////////////////////////////////

class TPropagatingStorageGuard
{
public:
    explicit TPropagatingStorageGuard(TPropagatingStorage storage);
    ~TPropagatingStorageGuard();

    TPropagatingStorageGuard(const TPropagatingStorageGuard&) = delete;
    TPropagatingStorageGuard& operator=(const TPropagatingStorageGuard&) = delete;

private:
    TPropagatingStorage OldStorage_;
};

class TNullPropagatingStorageGuard
    : public TPropagatingStorageGuard
{
public:
    TNullPropagatingStorageGuard();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
