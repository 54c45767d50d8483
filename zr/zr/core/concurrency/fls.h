#pragma once

// Fiber-local storage: TFls<T> gives every fiber context (one callback run on a fiber) its
// own lazily created T, and every thread outside fiber contexts its own one. Slots come
// from a process-wide registry of at most 256, never freed. A holder keeps one word per
// slot and destroys its values when it ends. Slot allocation is thread-safe; a holder is
// used only by the thread its fiber context or thread runs on.

#include <library/cpp/zr/small_containers/compact_vector.h>

#include <cstdint>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

inline constexpr int FlsMaxSize = 256;

using TFlsSlotDtor = void (*)(uintptr_t value);
using TFlsSlotCtor = uintptr_t (*)();

// The storage of one thread or one fiber context.
class TFsdHolder
{
public:
    TFsdHolder() = default;
    ~TFsdHolder();

    TFsdHolder(const TFsdHolder&) = delete;
    TFsdHolder& operator=(const TFsdHolder&) = delete;

    uintptr_t& FsdAt(int index);

private:
    TCompactVector<uintptr_t, 8> Fsd_;

    void FsdResize();
};

int FlsAllocateSlot(TFlsSlotDtor dtor);
int FlsCountSlots();
uintptr_t FlsConstruct(TFlsSlotCtor ctor);
void FlsDestruct(int index, uintptr_t value);

// The slot word of the holder in force on the calling thread.
uintptr_t& FlsAt(int index);

// Installs `holder` (null: the thread's own) and returns the one in force before (null
// when that was the thread's own).
TFsdHolder* SetCurrentFsdHolder(TFsdHolder* holder);

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TFls
{
public:
    TFls()
        : Index_(NDetail::FlsAllocateSlot(&ValueDtor))
    { }

    TFls(const TFls&) = delete;
    TFls& operator=(const TFls&) = delete;

    T* Get() const
    {
        auto& word = NDetail::FlsAt(Index_);
        if (!word) {
            word = NDetail::FlsConstruct(&ValueCtor);
        }
        return reinterpret_cast<T*>(word);
    }

    T& operator*() const
    {
        return *Get();
    }

    T* operator->() const
    {
        return Get();
    }

    bool IsInitialized() const
    {
        return NDetail::FlsAt(Index_) != 0;
    }

private:
    const int Index_;

    static uintptr_t ValueCtor()
    {
        return reinterpret_cast<uintptr_t>(new T());
    }

    static void ValueDtor(uintptr_t value)
    {
        delete reinterpret_cast<T*>(value);
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
