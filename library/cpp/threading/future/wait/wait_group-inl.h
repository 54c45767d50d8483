/*
 * Gathers the outcome of a group's futures in one counted state that sets a single result promise.
 * Each future's callback records a failure, counts itself finished and then tries to publish;
 * Finish counts itself in the same way. Whoever sees both counts equal competes for the phase, and
 * the winner sets the promise.
 */
#pragma once

#include <util/generic/refcount.h>
#include <util/system/guard.h>
#include <util/system/kassert.h>
#include <util/system/spinlock.h>

#include <atomic>
#include <cstdint>
#include <exception>

namespace NThreading {
namespace NWaitGroup::NImpl {
template <class TPolicy>
class TState : public TAtomicRefCount<TState<TPolicy>>
{
public:
    enum class EPhase : int32_t
    {
        Initial = 0,
        Claimed = 1,
    };

    TState()
        : ResultPromise(NewPromise())
    {
    }

    void Add(const TFuture<void>& future)
    {
        if (!future.Initialized()) {
            NThreading::NImpl::ThrowFutureException("state not initialized", K_LOCATION);
        }
        AddedCount.fetch_add(1);
        /* The callback holds its own reference, because Finish takes the state out of the group
           while futures may still be unset. */
        TIntrusivePtr<TState> self(this);
        future.NoexceptSubscribe([self](const TFuture<void>& f) {
            try {
                f.TryRethrow();
            } catch (...) {
                TGuard<TAdaptiveLock> guard(self->ExceptionLock);
                if (!self->ExceptionInFlight) {
                    self->ExceptionInFlight = std::current_exception();
                }
            }
            /* Counted only after the failure is recorded; the other way round, another thread
               could publish success and miss it. */
            self->FinishedCount.fetch_add(1);
            self->TryPublish();
        });
    }

    TFuture<void> Finish()
    {
        FinishedCount.fetch_add(1);
        /* Nothing was added, so no callback exists that could compete for the phase. */
        if (AddedCount.load() == 1) {
            K_ASSERT(Phase.load() == EPhase::Initial);
            Publish();
        } else {
            TryPublish();
        }
        return ResultPromise.GetFuture();
    }

private:
    void TryPublish()
    {
        /* With three futures the added count is 4, reached by three callbacks and Finish. Two
           threads may both see 4 after their increments, hence the exchange. */
        if (FinishedCount.load() == AddedCount.load()) {
            EPhase expected = EPhase::Initial;
            if (Phase.compare_exchange_strong(expected, EPhase::Claimed)) {
                Publish();
            }
        }
    }

    void Publish()
    {
        std::exception_ptr e;
        {
            TGuard<TAdaptiveLock> guard(ExceptionLock);
            e = ExceptionInFlight;
        }
        if (e) {
            ResultPromise.SetException(e);
        } else {
            ResultPromise.SetValue();
        }
    }

    /* Starts at one for Finish's own share, which keeps the counts apart until Finish is called. */
    std::atomic<uint64_t> AddedCount = 1;
    std::atomic<uint64_t> FinishedCount = 0;
    std::atomic<EPhase> Phase = EPhase::Initial;
    TPromise<void> ResultPromise;
    TAdaptiveLock ExceptionLock;
    std::exception_ptr ExceptionInFlight;
};
}

template <class TPolicy>
TWaitGroup<TPolicy>::TWaitGroup()
    : State_(MakeIntrusive<NWaitGroup::NImpl::TState<TPolicy>>())
{
}

template <class TPolicy>
TWaitGroup<TPolicy>& TWaitGroup<TPolicy>::Add(const TFuture<void>& future)
{
    State_->Add(future);
    return *this;
}

template <class TPolicy>
TFuture<void> TWaitGroup<TPolicy>::Finish() &&
{
    auto state = std::move(State_);
    return state->Finish();
}
}
