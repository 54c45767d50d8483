#pragma once

// Hazard pointers: safe reclamation of objects read by lock-free readers. A reader
// publishes the pointer it follows in its thread's one hazard pointer before using the
// object (THazardPtr<T>::Acquire); a writer that has unlinked an object retires it with a
// reclaimer (ScheduleObjectDeletion), and the reclaimer runs only once no registered
// thread's hazard pointer holds the object's address. Retired objects wait in per-thread
// lists; lists of exiting threads pass to a shared queue that the next scan adopts.
// Any thread may read and retire; each thread protects at most one pointer at a time.
//
//   auto ptr = THazardPtr<TConfig>::Acquire([&] { return Current.load(); });
//   ...
//   auto* old = Current.exchange(fresh);
//   ScheduleObjectDeletion(old, [] (void* p) { delete static_cast<TConfig*>(p); });

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/delete_queue.h>

#include <library/cpp/zr/threading/rw_spin_lock.h>

#include <atomic>
#include <cstdint>

#include <pthread.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

using THazardPtrReclaimer = void (*)(void* ptr);

// The calling thread's only hazard pointer; null when it protects nothing.
extern thread_local std::atomic<void*> HazardPointer;

struct THazardThreadState;

// The calling thread's state; null until the thread registers.
extern thread_local THazardThreadState* HazardThreadState;

// Registers the calling thread with the manager when it is not registered yet.
void InitThreadState();

// Protects and returns what the loader yields. `localPtr` is the value the caller has just
// loaded. Loaders read the shared location with sequentially consistent order.
template <class T, class TPtrLoader>
T* AcquireHazardPointer(const TPtrLoader& ptrLoader, T* localPtr)
{
    ZR_ASSERT(!HazardPointer.load());

    if (!HazardThreadState) [[unlikely]] {
        InitThreadState();
    }

    if (!localPtr) {
        return nullptr;
    }

    while (true) {
        HazardPointer.store(localPtr, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        T* checkPtr = ptrLoader();
        if (checkPtr == localPtr) {
            return localPtr;
        }
        localPtr = checkPtr;
    }
}

inline void ReleaseHazardPointer()
{
    HazardPointer.store(nullptr, std::memory_order_release);
}

// Retires an object: the reclaimer is called with `ptr` once no thread protects it.
// Reclaimers must not throw; they may retire further objects.
void ScheduleObjectDeletion(void* ptr, THazardPtrReclaimer reclaimer);

////////////////////////////////////////////////////////////////////////////////

// One protected pointer of the calling thread; releases it on destruction. Move-only.
template <class T>
class THazardPtr
{
public:
    THazardPtr() = default;

    explicit THazardPtr(T* ptr)
        : Ptr_(ptr)
    { }

    THazardPtr(const THazardPtr&) = delete;
    THazardPtr& operator=(const THazardPtr&) = delete;

    THazardPtr(THazardPtr&& other) noexcept
        : Ptr_(other.Ptr_)
    {
        other.Ptr_ = nullptr;
    }

    THazardPtr& operator=(THazardPtr&& other) noexcept
    {
        if (this != &other) {
            Reset();
            Ptr_ = other.Ptr_;
            other.Ptr_ = nullptr;
        }
        return *this;
    }

    ~THazardPtr()
    {
        Reset();
    }

    template <class TPtrLoader>
    static THazardPtr Acquire(const TPtrLoader& ptrLoader)
    {
        return THazardPtr(AcquireHazardPointer<T>(ptrLoader, ptrLoader()));
    }

    // Releases the protection; the handle must not be dereferenced afterwards.
    void Reset()
    {
        if (Ptr_) {
            ReleaseHazardPointer();
            Ptr_ = nullptr;
        }
    }

    T* Get() const
    {
        return Ptr_;
    }

    T* operator->() const
    {
        ZR_ASSERT(Ptr_);
        return Ptr_;
    }

    explicit operator bool() const
    {
        return Ptr_ != nullptr;
    }

private:
    T* Ptr_ = nullptr;
};

////////////////////////////////////////////////////////////////////////////////

struct TRetiredPtr
{
    void* Ptr;
    THazardPtrReclaimer Reclaimer;
};

// The process-wide registry of threads using hazard pointers. Created before main and
// never destroyed; its at-fork hooks keep the registry consistent across fork. Every
// member function is thread-safe except where noted.
class THazardPointerManager
{
public:
    static THazardPointerManager* Get();

    // The calling thread's state, registering the thread when needed.
    THazardThreadState* GetThreadState();

    int64_t GetThreadCount() const;

    // Reclaims what is unprotected in the state's list; called by the owning thread only.
    // True when reclaimers retired further objects meanwhile.
    bool Scan(THazardThreadState* state);

    THazardThreadState* AllocateThread();
    void DestroyThread(void* ptr);

    void BeforeFork();
    void AfterForkParent();
    void AfterForkChild();

private:
    template <class T>
    friend class TLeakyStorage;

    std::atomic<int> ThreadCount_ = 0;
    TDeleteQueue<TRetiredPtr> DeleteQueue_;
    NThreading::TReaderWriterSpinLock ThreadRegistryLock_;

    // Intrusive doubly linked list of registered states; new states go to the back.
    THazardThreadState* RegistryFront_ = nullptr;
    THazardThreadState* RegistryBack_ = nullptr;
    int RegistrySize_ = 0;

    pthread_key_t ThreadDtorKey_;

    THazardPointerManager();

    void RegistryPushBack(THazardThreadState* state);
    void RegistryRemove(THazardThreadState* state);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
