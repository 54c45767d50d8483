/*
 * Holds one current storage handle per thread and swaps it for guards, each of which keeps the
 * handle it displaced, so nested guards must end in reverse order.
 */
#include "propagating_storage.h"

#include <library/cpp/zr/memory/new.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

thread_local TPropagatingStorage CurrentPropagatingStorage;

} // namespace

TPropagatingStorage TPropagatingStorage::Create()
{
    TPropagatingStorage storage;
    storage.Impl_ = New<TImpl>();
    return storage;
}

// Opaque to the optimizer, so callers cannot reuse a thread-local address from an earlier call.
__attribute__((noipa)) TPropagatingStorage& GetCurrentPropagatingStorage()
{
    return CurrentPropagatingStorage;
}

TPropagatingStorage SwapCurrentPropagatingStorage(TPropagatingStorage storage)
{
    auto& current = GetCurrentPropagatingStorage();
    auto old = std::move(current);
    // The slot was emptied by the move above, so no handle is lost here.
    current = std::move(storage);
    return old;
}

////////////////////////////////////////////////////////////////////////////////

TPropagatingStorageGuard::TPropagatingStorageGuard(TPropagatingStorage storage)
    : OldStorage_(SwapCurrentPropagatingStorage(std::move(storage)))
{ }

TPropagatingStorageGuard::~TPropagatingStorageGuard()
{
    // Whatever was current at this point is returned and dropped.
    SwapCurrentPropagatingStorage(std::move(OldStorage_));
}

TNullPropagatingStorageGuard::TNullPropagatingStorageGuard()
    : TPropagatingStorageGuard(TPropagatingStorage())
{ }

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
