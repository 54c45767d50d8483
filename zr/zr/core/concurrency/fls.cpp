/*
 * Turns a slot index into a word of the holder in force on the calling thread. A global table
 * hands out the indices and keeps each slot's destructor, while holders grow on demand and destroy
 * their nonzero words when they end. SetCurrentFsdHolder swaps the holder, and FlsAt then reads
 * from the new one.
 */
#include "fls.h"

#include <library/cpp/zr/misc/assert.h>

#include <array>
#include <atomic>

namespace NZR::NConcurrency::NDetail {

////////////////////////////////////////////////////////////////////////////////

namespace {

std::array<TFlsSlotDtor, FlsMaxSize> FlsDestructors;
std::atomic<int> FlsSize = 0;
std::atomic_flag FlsLock = ATOMIC_FLAG_INIT;

thread_local TFsdHolder TsdHolder;
// Null until the thread's first access or swap, which stores a holder here.
thread_local TFsdHolder* CurrentFsdHolder = nullptr;

// Out of line: a fiber may resume on another thread, so the thread-local slots must be
// looked up anew after every switch.
__attribute__((noipa)) TFsdHolder*& CurrentFsdHolderSlot()
{
    return CurrentFsdHolder;
}

__attribute__((noipa)) TFsdHolder* ThreadFsdHolder()
{
    return &TsdHolder;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TFsdHolder::~TFsdHolder()
{
    for (int index = 0; index < static_cast<int>(Fsd_.size()); ++index) {
        // Zero marks a value that was never created, so there is nothing to destroy.
        if (auto value = Fsd_[index]) {
            FlsDestruct(index, value);
        }
    }
}

uintptr_t& TFsdHolder::FsdAt(int index)
{
    if (index >= static_cast<int>(Fsd_.size())) [[unlikely]] {
        FsdResize();
    }
    ZR_ASSERT(index >= 0 && index < static_cast<int>(Fsd_.size()));
    return Fsd_[index];
}

void TFsdHolder::FsdResize()
{
    auto oldSize = static_cast<int>(Fsd_.size());
    // Grows to the whole registry at once: with 3 words held and 5 slots allocated, asking for
    // index 4 adds words 3 and 4, both zeroed.
    auto newSize = FlsCountSlots();
    ZR_ASSERT(newSize > oldSize);
    Fsd_.resize(newSize);
    for (int index = oldSize; index < newSize; ++index) {
        Fsd_[index] = 0;
    }
}

int FlsAllocateSlot(TFlsSlotDtor dtor)
{
    while (FlsLock.test_and_set(std::memory_order_acquire)) {
    }
    int index = FlsSize.fetch_add(1);
    if (index >= FlsMaxSize) {
        // With 256 slots taken the add returns 256; it is undone and the lock released before the
        // check below fails.
        FlsSize.fetch_sub(1);
        FlsLock.clear(std::memory_order_release);
    }
    ZR_VERIFY(index < FlsMaxSize);
    FlsDestructors[index] = dtor;
    FlsLock.clear(std::memory_order_release);
    return index;
}

int FlsCountSlots()
{
    return FlsSize.load();
}

uintptr_t FlsConstruct(TFlsSlotCtor ctor)
{
    // Memory tags are inert in this program; nothing to switch around the constructor.
    return ctor();
}

void FlsDestruct(int index, uintptr_t value)
{
    FlsDestructors[index](value);
}

uintptr_t& FlsAt(int index)
{
    auto*& current = CurrentFsdHolderSlot();
    if (!current) {
        current = ThreadFsdHolder();
    }
    ZR_ASSERT(current);
    return current->FsdAt(index);
}

TFsdHolder* SetCurrentFsdHolder(TFsdHolder* holder)
{
    auto*& current = CurrentFsdHolderSlot();
    auto* threadHolder = ThreadFsdHolder();
    auto* old = current ? current : threadHolder;
    current = holder ? holder : threadHolder;
    // Null stands for the thread's own holder, so passing the result back later picks that of
    // whichever thread makes the call.
    return old == threadHolder ? nullptr : old;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency::NDetail
