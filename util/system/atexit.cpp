#include "atexit.h"

#include <util/system/guard.h>
#include <util/system/kassert.h>
#include <util/system/spinlock.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <queue>
#include <vector>

namespace {
class TAtExit
{
public:
    struct TFunc
    {
        TAtExitFunc EntryFunction;
        void* EntryContext;
        uint64_t EntryPriority;
        uint64_t EntrySequence; // position in the store; never reused
    };

    // Max-heap order: greatest priority on top, the newest entry among equals.
    struct TCmp
    {
        bool operator()(const TFunc* a, const TFunc* b) const noexcept
        {
            if (a->EntryPriority != b->EntryPriority) {
                return a->EntryPriority < b->EntryPriority;
            }
            return a->EntrySequence < b->EntrySequence;
        }
    };

    void Register(TAtExitFunc func, void* ctx, size_t priority)
    {
        auto guard = Guard(Lock_);
        Store_.push_back(TFunc{func, ctx, priority, Store_.size()});
        try {
            Pending_.push(&Store_.back());
        } catch (...) {
            Store_.pop_back();
            throw;
        }
    }

    // Runs every pending entry, re-examining the heap after each call so that entries
    // registered meanwhile join this pass. The lock is not held during the calls.
    void Finish() noexcept
    {
        auto guard = Guard(Lock_);
        while (!Pending_.empty()) {
            TFunc* entry = Pending_.top();
            K_ASSERT(entry);
            Pending_.pop();
            auto unguard = Unguard(guard);
            try {
                entry->EntryFunction(entry->EntryContext);
            } catch (...) {
            }
        }
    }

private:
    TAdaptiveLock Lock_;
    std::deque<TFunc> Store_; // every entry ever registered; entries never move
    std::priority_queue<TFunc*, std::vector<TFunc*>, TCmp> Pending_;
};

std::atomic<TAtExit*> AtExitPtr{nullptr};
alignas(TAtExit) char AtExitMem[sizeof(TAtExit)];
TAdaptiveLock AtExitLock;

void OnExit()
{
    TAtExit* list = AtExitPtr.load();
    if (!list) {
        return;
    }
    list->Finish();
    list->~TAtExit();
    AtExitPtr.store(nullptr);
}

TAtExit* Instance()
{
    if (TAtExit* list = AtExitPtr.load(std::memory_order_acquire)) {
        return list;
    }
    auto guard = Guard(AtExitLock);
    if (TAtExit* list = AtExitPtr.load()) {
        return list;
    }
    atexit(OnExit);
    TAtExit* list = ::new (AtExitMem) TAtExit();
    AtExitPtr.store(list, std::memory_order_release);
    return list;
}
}

void AtExit(TAtExitFunc func, void* ctx, size_t priority)
{
    Instance()->Register(func, ctx, priority);
}
