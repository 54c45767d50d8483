/*
 * Moves per-fiber state on and off the running thread. RunInFiberContext puts a switch handler on
 * the stack, installs a new id and fiber-local holder, runs the callback and undoes this in
 * reverse. While the callback waits, a TSwitchHandler::TGuard brackets the park: OnOut runs user
 * hooks and swaps the state out, OnIn swaps it back, possibly on another thread, and runs the
 * hooks again. The current handler also owns the hook list and the lazily created canceler.
 */
#include "context_switch.h"
#include "private.h"
#include "fls.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/system/guard.h>

#include <ctime>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

thread_local TFiberId CurrentFiberId = InvalidFiberId;
thread_local TSwitchHandler* CurrentSwitchHandler = nullptr;

// The thread-local slots are reached through out-of-line accessors: a fiber may resume
// on another thread, and an address computed before a switch must not be reused after it.
__attribute__((noipa)) TFiberId& CurrentFiberIdSlot()
{
    return CurrentFiberId;
}

__attribute__((noipa)) TSwitchHandler*& CurrentSwitchHandlerSlot()
{
    return CurrentSwitchHandler;
}

TFiberIdGenerator FiberIdGenerator;

} // namespace

TFiberId GetCurrentFiberId() noexcept
{
    return CurrentFiberIdSlot();
}

// The allocator keeps its own copy of the id, so every change of fiber must go through here to
// keep the two equal.
void SetCurrentFiberId(TFiberId id)
{
    NZRAlloc::SetCurrentFiberId(id);
    CurrentFiberIdSlot() = id;
}

TFiberIdGenerator::TFiberIdGenerator()
    : Counter_(static_cast<uint64_t>(::time(nullptr)))
{ }

// The atomic increment gives each caller its own counter value. Multiplying by an odd factor is
// one-to-one modulo 2^64, so distinct counters give distinct ids: 1 gives 0xFFFFFFFFFFFD58D7 and 2
// gives 0xFFFFFFFFFFFAB1AE. A product that equals the invalid id is skipped by drawing the next
// value.
TFiberId TFiberIdGenerator::Generate()
{
    constexpr uint64_t Factor = 0xFFFFFFFFFFFD58D7ULL;
    while (true) {
        auto id = Counter_.fetch_add(1) * Factor;
        if (id != InvalidFiberId) {
            return id;
        }
    }
}

TFiberIdGenerator* GetFiberIdGenerator()
{
    return &FiberIdGenerator;
}

////////////////////////////////////////////////////////////////////////////////

TCanceler::TCanceler(TFiberId fiberId)
    : FiberId_(fiberId)
{ }

void TCanceler::Cancel(const TError& error)
{
    bool expected = false;
    // The exchange picks one winner among concurrent callers; later errors are dropped and the
    // first one stays recorded.
    if (!Canceled_.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
        return;
    }

    TFuture<void> future;
    {
        auto guard = Guard(Lock_);
        CancelationError_ = error;
        future = std::move(Future_);
        Future_.Reset();
    }

    if (future) {
        ZR_LOG_DEBUG(ConcurrencyLogger, "Sending cancelation to fiber, propagating to the awaited future (TargetFiberId: %x)", FiberId_);
        // Called after Lock_ is released, because canceling a future can run its subscribers, and
        // one that calls back into this canceler would otherwise spin on the lock forever.
        future.Cancel(error);
    } else {
        ZR_LOG_DEBUG(ConcurrencyLogger, "Sending cancelation to fiber (TargetFiberId: %x)", FiberId_);
    }
}

void TCanceler::Run(const TError& error)
{
    Cancel(error);
}

bool TCanceler::IsCanceled() const
{
    return Canceled_.load(std::memory_order_relaxed);
}

TError TCanceler::GetCancelationError() const
{
    auto guard = Guard(Lock_);
    return CancelationError_;
}

// Stores the future without looking at Canceled_. Once Cancel has taken its future, a later one
// stored here is not canceled by this object, since further Cancel calls return early.
void TCanceler::SetFuture(TFuture<void> future)
{
    auto guard = Guard(Lock_);
    Future_ = std::move(future);
}

void TCanceler::ResetFuture()
{
    // Declared outside the locked block so that the reference is dropped after the lock is
    // released.
    TFuture<void> future;
    {
        auto guard = Guard(Lock_);
        future = std::move(Future_);
        Future_.Reset();
    }
}

TFiberId TCanceler::GetId() const
{
    return FiberId_;
}

////////////////////////////////////////////////////////////////////////////////

TBaseSwitchHandler::~TBaseSwitchHandler()
{
    // By now ~TSwitchHandler has swapped the thread's state into these fields, so the checks look
    // at what the ended context left behind. A context that sets a memory tag must clear it before
    // it returns.
    ZR_VERIFY(TraceContext_.Get() == nullptr);
    ZR_VERIFY(MemoryTag_ == NZRAlloc::NullMemoryTag);
    ZR_VERIFY(FsdHolder_ == nullptr);
    ZR_VERIFY(FiberId_ == InvalidFiberId);
    ZR_VERIFY(PropagatingStorage_.IsNull());
}

// A symmetric exchange: each saved value goes to the thread and the thread's value is saved in its
// place, so a second call undoes the first. With 17 saved and 5 on the thread, the thread gets 17
// and 5 is kept.
void TBaseSwitchHandler::OnSwitch()
{
    TraceContext_ = NTracing::SwitchTraceContext(std::move(TraceContext_));
    MemoryTag_ = SwapMemoryTag(MemoryTag_);
    FsdHolder_ = NDetail::SetCurrentFsdHolder(FsdHolder_);
    FiberId_ = SwapFiberId(FiberId_);
    PropagatingStorage_ = SwapCurrentPropagatingStorage(std::move(PropagatingStorage_));
}

NZRAlloc::TMemoryTag TBaseSwitchHandler::SwapMemoryTag(NZRAlloc::TMemoryTag tag)
{
    auto old = NZRAlloc::GetCurrentMemoryTag();
    NZRAlloc::SetCurrentMemoryTag(tag);
    return old;
}

TFiberId TBaseSwitchHandler::SwapFiberId(TFiberId fiberId)
{
    auto old = GetCurrentFiberId();
    SetCurrentFiberId(fiberId);
    return old;
}

// Links in front of the handler already on this thread. The saved fields start out empty, which is
// what the thread receives at the first switch out.
TSwitchHandler::TSwitchHandler()
{
    auto*& current = CurrentSwitchHandlerSlot();
    Next_ = current;
    current = this;
}

TSwitchHandler::~TSwitchHandler()
{
    ZR_VERIFY(CurrentSwitchHandlerSlot() == this);
    ZR_VERIFY(UserHandlers_.empty());
    // Puts the previous handler back on the thread and fills the base fields for the checks in the
    // base destructor, which runs next.
    OnSwitch();
}

void TSwitchHandler::OnSwitch()
{
    TBaseSwitchHandler::OnSwitch();
    std::swap(Next_, CurrentSwitchHandlerSlot());
}

// Hooks run before the swap, while the fiber's own state is still installed. They must not push or
// pop hooks, as that would change the list during iteration.
void TSwitchHandler::OnOut()
{
    for (auto it = UserHandlers_.rbegin(); it != UserHandlers_.rend(); ++it) {
        if (it->Out) {
            it->Out();
        }
    }
    OnSwitch();
}

void TSwitchHandler::OnIn()
{
    // The state returns first, so hooks see the fiber's own id, storage and tag. They run newest
    // first here too, not in the reverse of OnOut.
    OnSwitch();
    for (auto it = UserHandlers_.rbegin(); it != UserHandlers_.rend(); ++it) {
        if (it->In) {
            it->In();
        }
    }
}

TSwitchHandler::TGuard::TGuard()
    : SwitchHandler_(CurrentSwitchHandlerSlot())
{
    ZR_VERIFY(SwitchHandler_);
    SwitchHandler_->OnOut();
}

TSwitchHandler::TGuard::~TGuard()
{
    // Uses the pointer saved at construction: after OnOut the thread's slot names another handler
    // or none, and the fiber may have changed threads.
    SwitchHandler_->OnIn();
}

TSwitchHandler* GetSwitchHandler()
{
    return CurrentSwitchHandlerSlot();
}

////////////////////////////////////////////////////////////////////////////////

void RunInFiberContext(TCallback<void()> callback)
{
    TSwitchHandler switchHandler;

    // A context cannot start directly inside another one; the outer fiber must have parked first,
    // which takes its id off the thread.
    ZR_VERIFY(GetCurrentFiberId() == InvalidFiberId);
    auto fiberId = GetFiberIdGenerator()->Generate();
    SetCurrentFiberId(fiberId);

    NDetail::TFsdHolder fsdHolder;
    auto* oldFsd = NDetail::SetCurrentFsdHolder(&fsdHolder);
    ZR_VERIFY(oldFsd == nullptr);

    // Runs on return and on exception, before fsdHolder and switchHandler are destroyed. It takes
    // the holder off the thread while it is still alive, and leaves the empty id and holder that
    // the handler's destructor checks for.
    struct TExitGuard
    {
        NDetail::TFsdHolder* Holder;
        TFiberId FiberId;

        ~TExitGuard()
        {
            auto* oldFsd = NDetail::SetCurrentFsdHolder(nullptr);
            ZR_VERIFY(oldFsd == Holder);
            ZR_VERIFY(GetCurrentFiberId() == FiberId);
            SetCurrentFiberId(InvalidFiberId);
        }
    } exitGuard{&fsdHolder, fiberId};

    callback();
}

////////////////////////////////////////////////////////////////////////////////

void PushContextHandler(std::function<void()> out, std::function<void()> in)
{
    if (auto* switchHandler = GetSwitchHandler()) {
        switchHandler->UserHandlers_.push_back(TContextSwitchHandlers{std::move(out), std::move(in)});
    }
}

void PopContextHandler()
{
    if (auto* switchHandler = GetSwitchHandler()) {
        // Removal goes by position, not by identity, so guards must end newest first and in the
        // context where they began.
        ZR_VERIFY(!switchHandler->UserHandlers_.empty());
        switchHandler->UserHandlers_.pop_back();
    }
}

TContextSwitchGuard::TContextSwitchGuard(std::function<void()> out, std::function<void()> in)
{
    PushContextHandler(std::move(out), std::move(in));
}

TContextSwitchGuard::~TContextSwitchGuard()
{
    PopContextHandler();
}

TOneShotContextSwitchGuard::TOneShotContextSwitchGuard(std::function<void()> handler)
    : TContextSwitchGuard(
          [this, handler = std::move(handler)] {
              if (Active_) {
                  // Cleared before the call, so a handler that itself causes a switch is not
                  // entered again.
                  Active_ = false;
                  handler();
              }
          },
          nullptr)
{
    Active_ = true;
}

////////////////////////////////////////////////////////////////////////////////

TCallback<void(const TError&)> GetCurrentFiberCanceler()
{
    auto* switchHandler = GetSwitchHandler();
    if (!switchHandler) {
        return {};
    }
    if (!switchHandler->Canceler_) {
        switchHandler->Canceler_ = New<TCanceler>(GetCurrentFiberId());
    }
    // The callback shares ownership of the canceler, so it can still be called after the context
    // has ended.
    return TCallback<void(const TError&)>([canceler = switchHandler->Canceler_](const TError& error) {
        canceler->Run(error);
    });
}

// Needs a current fiber context. The returned reference points into the switch handler and dies
// with it.
TCancelerPtr& GetCanceler()
{
    auto* switchHandler = GetSwitchHandler();
    ZR_VERIFY(switchHandler);
    return switchHandler->Canceler_;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
