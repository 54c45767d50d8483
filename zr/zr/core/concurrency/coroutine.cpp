#include "coroutine.h"

#include <library/cpp/zr/misc/assert.h>

namespace NZR::NConcurrency::NDetail {

////////////////////////////////////////////////////////////////////////////////

TCoroutineBase::TCoroutineBase(EExecutionStackKind kind)
    : CoroutineStack_(CreateExecutionStack(kind))
    , CoroutineContext_(TContClosure{
          this,
          TArrayRef<char>(CoroutineStack_->GetStack(), CoroutineStack_->GetSize())})
{ }

TCoroutineBase::~TCoroutineBase()
{
    // A derived destructor has unwound the callee; never drop a live stack silently.
    ZR_VERIFY(!Started_ || Completed_);
}

bool TCoroutineBase::IsCompleted() const
{
    return Completed_;
}

void TCoroutineBase::DoRun()
{
    try {
        Invoke();
    } catch (const TCoroutineAbandonedException&) {
        // The coroutine is being destroyed; nobody is there to receive anything.
    } catch (...) {
        if (!Unwinding_) {
            CoroutineException_ = std::current_exception();
        }
    }

    Completed_ = true;
    JumpToCaller();

    // Nobody may resume a completed coroutine.
    ZR_ABORT();
}

void TCoroutineBase::JumpToCoroutine()
{
    Started_ = true;
    CallerContext_.SwitchTo(&CoroutineContext_);
    if (CoroutineException_) {
        auto exception = std::move(CoroutineException_);
        CoroutineException_ = nullptr;
        std::rethrow_exception(std::move(exception));
    }
}

void TCoroutineBase::JumpToCaller()
{
    CoroutineContext_.SwitchTo(&CallerContext_);
}

void TCoroutineBase::Suspend()
{
    if (Unwinding_) {
        // The callee swallowed the unwinding and tried to go on: unwind again.
        throw TCoroutineAbandonedException();
    }
    JumpToCaller();
    if (Unwinding_) {
        throw TCoroutineAbandonedException();
    }
}

void TCoroutineBase::Unwind() noexcept
{
    if (!Started_ || Completed_) {
        return;
    }
    Unwinding_ = true;
    CallerContext_.SwitchTo(&CoroutineContext_);
    // Suspend throws again on every attempt to yield, so the callee can only come back by
    // completing.
    ZR_VERIFY(Completed_);
    CoroutineException_ = nullptr;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency::NDetail
