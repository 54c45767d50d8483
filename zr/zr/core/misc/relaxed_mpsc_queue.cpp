#include "relaxed_mpsc_queue.h"

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

TRelaxedMpscQueueBase::~TRelaxedMpscQueueBase()
{
    ZR_VERIFY(Head_ == Tail_);
    ZR_VERIFY(Head_ == &Stub_);
    ZR_VERIFY(!Head_.load()->Next.load());
}

void TRelaxedMpscQueueBase::EnqueueImpl(TRelaxedMpscQueueHook* node) noexcept
{
    node->Next.store(nullptr, std::memory_order_release);
    auto* prev = Head_.exchange(node, std::memory_order_acq_rel);
    prev->Next.store(node, std::memory_order_release);
}

TRelaxedMpscQueueHook* TRelaxedMpscQueueBase::TryDequeueImpl() noexcept
{
    auto* tail = Tail_;
    auto* next = tail->Next.load(std::memory_order_acquire);

    // Step over the stub.
    if (tail == &Stub_) {
        if (!next) {
            return nullptr;
        }
        Tail_ = next;
        tail = next;
        next = tail->Next.load(std::memory_order_acquire);
    }

    if (next) {
        Tail_ = next;
        return tail;
    }

    // `tail` has no successor yet: unless it is the last hook, a producer has exchanged
    // Head_ but not linked its predecessor.
    auto* head = Head_.load(std::memory_order_acquire);
    if (tail != head) {
        return nullptr;
    }

    // Give the last hook a successor so that it can be taken.
    EnqueueImpl(&Stub_);

    next = tail->Next.load(std::memory_order_acquire);
    if (next) {
        Tail_ = next;
        return tail;
    }
    return nullptr;
}

} // namespace NZR
