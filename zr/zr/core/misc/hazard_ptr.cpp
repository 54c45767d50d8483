/*
 * Matches retired pointers against the addresses that registered threads currently protect, and
 * runs the reclaimers of those that do not match. A thread's first retirement or acquisition
 * allocates its state and links it into the registry; retirements then collect in that state's
 * list until its length reaches twice the thread count and triggers a scan. Thread exit unlinks
 * the state, scans once more and hands leftovers to the shared queue. The registry lock guards the
 * linked list and is not held while reclaimers run.
 */
#include "hazard_ptr.h"

#include <zr/zr/core/misc/proc.h>
#include <zr/zr/core/misc/ring_queue.h>
#include <zr/zr/core/misc/shutdown.h>

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/memory/leaky_singleton.h>
#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/string/string_builder.h>
#include <library/cpp/zr/threading/at_fork.h>

#include <algorithm>
#include <cstdio>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

thread_local std::atomic<void*> HazardPointer;
thread_local THazardThreadState* HazardThreadState;

namespace {

const NLogging::TLogger LockFreeLogger("LockFreeHelpers");

// Keeps the low 48 bits, so a pointer retired with a tag in its upper 16 bits still matches the
// plain address a reader published: 0xabcd000000001000 becomes 0x1000.
constexpr uintptr_t PointerMask = 0xFFFFFFFFFFFFULL;

} // namespace

// Belongs to one thread, which alone uses the delete list, scratch vector and flag; other threads
// touch just the links and the hazard pointer, under the registry lock.
struct THazardThreadState
{
    THazardThreadState* Next = nullptr;
    THazardThreadState* Prev = nullptr;

    std::atomic<void*>* const HazardPointer;
    TRingQueue<TRetiredPtr> DeleteList;
    TCompactVector<void*, 64> ProtectedPointers;
    // Set while reclaimers may run, so that a retirement made by one of them does not start a
    // nested scan.
    bool Scanning = false;

    explicit THazardThreadState(std::atomic<void*>* hazardPointer)
        : HazardPointer(hazardPointer)
    { }
};

////////////////////////////////////////////////////////////////////////////////

THazardPointerManager::THazardPointerManager()
    : ThreadRegistryLock_(::TSourceLocation(__FILE__, __LINE__))
{
    // The destructor runs at exit of threads that stored a non-null value under the key, as
    // AllocateThread does.
    pthread_key_create(&ThreadDtorKey_, [](void* ptr) {
        THazardPointerManager::Get()->DestroyThread(ptr);
    });

    NThreading::RegisterAtForkHandlers(
        [] { THazardPointerManager::Get()->BeforeFork(); },
        [] { THazardPointerManager::Get()->AfterForkParent(); },
        [] { THazardPointerManager::Get()->AfterForkChild(); });
}

THazardPointerManager* THazardPointerManager::Get()
{
    return LeakySingleton<THazardPointerManager>();
}

THazardThreadState* THazardPointerManager::GetThreadState()
{
    if (!HazardThreadState) [[unlikely]] {
        HazardThreadState = AllocateThread();
    }
    return HazardThreadState;
}

int64_t THazardPointerManager::GetThreadCount() const
{
    // A stale count merely shifts when a scan starts, so relaxed order is enough.
    return ThreadCount_.load(std::memory_order_relaxed);
}

// The caller holds the writer lock. Both links are overwritten, so stale neighbours, as after a
// fork, do no harm.
void THazardPointerManager::RegistryPushBack(THazardThreadState* state)
{
    state->Next = nullptr;
    state->Prev = RegistryBack_;
    if (RegistryBack_) {
        RegistryBack_->Next = state;
    } else {
        RegistryFront_ = state;
    }
    RegistryBack_ = state;
    ++RegistrySize_;
}

void THazardPointerManager::RegistryRemove(THazardThreadState* state)
{
    ZR_VERIFY(RegistrySize_ > 0);
    if (state->Prev) {
        state->Prev->Next = state->Next;
    } else {
        RegistryFront_ = state->Next;
    }
    if (state->Next) {
        state->Next->Prev = state->Prev;
    } else {
        RegistryBack_ = state->Prev;
    }
    state->Next = state->Prev = nullptr;
    --RegistrySize_;
}

bool THazardPointerManager::Scan(THazardThreadState* state)
{
    state->Scanning = true;

    auto& protectedPointers = state->ProtectedPointers;
    ZR_VERIFY(protectedPointers.empty());

    {
        NThreading::TReaderGuard<NThreading::TReaderWriterSpinLock> guard(ThreadRegistryLock_);
        for (auto* current = RegistryFront_; current; current = current->Next) {
            if (void* ptr = current->HazardPointer->load(std::memory_order_seq_cst)) {
                protectedPointers.push_back(ptr);
            }
        }
    }

    // Sorted for the binary search below; two threads protecting one address leave a harmless
    // duplicate.
    std::sort(protectedPointers.begin(), protectedPointers.end());

    auto& deleteList = state->DeleteList;

    DeleteQueue_.DequeueAll([&](TRetiredPtr& item) {
        deleteList.push(item);
    });

    if (!protectedPointers.empty() && LockFreeLogger.IsLevelEnabled(NLogging::ELogLevel::Trace)) {
        TStringBuilder candidates;
        candidates.AppendChar('[');
        bool first = true;
        for (const auto& item : deleteList) {
            if (!first) {
                candidates.AppendString(", ");
            }
            first = false;
            candidates.AppendFormat("%v", item.Ptr);
        }
        candidates.AppendChar(']');

        TStringBuilder protectedText;
        protectedText.AppendChar('[');
        first = true;
        for (void* ptr : protectedPointers) {
            if (!first) {
                protectedText.AppendString(", ");
            }
            first = false;
            protectedText.AppendFormat("%v", ptr);
        }
        protectedText.AppendChar(']');

        ZR_LOG_TRACE(LockFreeLogger, "Scanning hazard pointers (Candidates: %v, Protected: %v)",
            candidates.Flush(),
            protectedText.Flush());
    }

    size_t pushedCount = 0;
    // Fixed before the loop, so entries pushed back or added by reclaimers are not visited again
    // in this pass.
    auto count = deleteList.size();
    while (count-- > 0) {
        // Copied and popped before the call, because the reclaimer may push to this same list.
        auto item = deleteList.front();
        deleteList.pop();

        auto maskedPtr = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(item.Ptr) & PointerMask);
        if (std::binary_search(protectedPointers.begin(), protectedPointers.end(), maskedPtr)) {
            deleteList.push(item);
            ++pushedCount;
        } else {
            item.Reclaimer(item.Ptr);
        }
    }

    protectedPointers.clear();
    state->Scanning = false;

    ZR_VERIFY(pushedCount <= deleteList.size());
    // Whatever exceeds the kept entries was retired by reclaimers: with one entry kept and one
    // added, 1 < 2 gives true.
    return pushedCount < deleteList.size();
}

THazardThreadState* THazardPointerManager::AllocateThread()
{
    auto* state = new THazardThreadState(&HazardPointer);

    pthread_setspecific(ThreadDtorKey_, state);

    {
        NThreading::TWriterGuard<NThreading::TReaderWriterSpinLock> guard(ThreadRegistryLock_);
        RegistryPushBack(state);
        ThreadCount_.fetch_add(1, std::memory_order_seq_cst);
    }

    if (auto* logFile = GetShutdownLogFile()) {
        std::fprintf(logFile, "*** Hazard Pointer Manager thread state allocated (ThreadId: %lu)\n",
            static_cast<unsigned long>(GetCurrentThreadId()));
    }

    return state;
}

void THazardPointerManager::DestroyThread(void* ptr)
{
    auto* state = static_cast<THazardThreadState*>(ptr);

    {
        // Unlinked first, so that no other scan reads this thread's hazard pointer once its
        // thread-local storage is gone. The lock is dropped before Scan, which takes it again as a
        // reader.
        NThreading::TWriterGuard<NThreading::TReaderWriterSpinLock> guard(ThreadRegistryLock_);
        RegistryRemove(state);
        ThreadCount_.fetch_sub(1, std::memory_order_seq_cst);
    }

    Scan(state);

    int count = 0;
    auto& deleteList = state->DeleteList;
    while (!deleteList.empty()) {
        // Entries still protected, or added by reclaimers during the scan, wait here for another
        // thread's scan.
        DeleteQueue_.Enqueue(std::move(deleteList.front()));
        deleteList.pop();
        ++count;
    }

    if (auto* logFile = GetShutdownLogFile()) {
        std::fprintf(logFile, "*** Hazard Pointer Manager thread state destroyed (ThreadId: %lu, DeletedPtrCount: %d)\n",
            static_cast<unsigned long>(GetCurrentThreadId()),
            count);
    }

    delete state;
}

void THazardPointerManager::BeforeFork()
{
    // Held across the fork so that the child does not copy a half-changed registry; both
    // after-fork hooks release it.
    ThreadRegistryLock_.AcquireWriter();
}

void THazardPointerManager::AfterForkParent()
{
    ThreadRegistryLock_.ReleaseWriter();
}

void THazardPointerManager::AfterForkChild()
{
    // Only the forking thread exists in the child, so the other states are dropped without being
    // freed.
    RegistryFront_ = RegistryBack_ = nullptr;
    RegistrySize_ = 0;
    ThreadCount_.store(0, std::memory_order_seq_cst);

    // Null if the forking thread never registered; the count then stays 0 until it does.
    if (HazardThreadState) {
        RegistryPushBack(HazardThreadState);
        ThreadCount_.store(1, std::memory_order_seq_cst);
    }

    ThreadRegistryLock_.ReleaseWriter();
}

////////////////////////////////////////////////////////////////////////////////

void InitThreadState()
{
    THazardPointerManager::Get()->GetThreadState();
}

void ScheduleObjectDeletion(void* ptr, THazardPtrReclaimer reclaimer)
{
    auto* manager = THazardPointerManager::Get();
    auto* state = manager->GetThreadState();

    state->DeleteList.push({ptr, reclaimer});

    if (state->Scanning) {
        return;
    }

    // The caller is registered, so this is at least 2. With two threads the fourth pending entry
    // starts a scan; if all four are one protected address, the size stays 4 and the loop ends.
    auto threshold = 2 * static_cast<size_t>(manager->GetThreadCount());
    while (state->DeleteList.size() >= threshold) {
        auto sizeBefore = state->DeleteList.size();
        bool retiredMore = manager->Scan(state);
        if (!retiredMore && state->DeleteList.size() >= sizeBefore) {
            // Nothing could be reclaimed (the same address retired over and over while
            // protected): wait for the next retirement instead of spinning here.
            break;
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// The manager and its fork hooks exist from start-up on.
[[maybe_unused]] const auto* HazardPointerManagerInitializer = THazardPointerManager::Get();

} // namespace

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
