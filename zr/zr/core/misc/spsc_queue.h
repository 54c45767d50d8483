#pragma once

// TSpscQueue<T>: an unbounded lock-free queue for exactly one producer thread and one
// consumer thread. Values live in chunks of BucketSize default-constructed slots; the
// producer opens a new chunk when the last one is full, the consumer frees a chunk once
// it asks for the first value after it. The producer publishes a chunk through its Next
// link before it writes into it, and each value through Count_ after writing it.
//
//   TSpscQueue<TItem> queue;
//   queue.Push(std::move(item));                 // producer thread only
//   while (auto* front = queue.Front()) {        // consumer thread only
//       Consume(std::move(*front));
//       queue.Pop();
//   }
//
// Pop does not destroy the value: a slot, moved from or not, is destroyed with its chunk.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TSpscQueue
{
public:
    static constexpr size_t BucketSize = 128;

    TSpscQueue();
    TSpscQueue(const TSpscQueue&) = delete;
    TSpscQueue& operator=(const TSpscQueue&) = delete;

    // Neither side may use the queue any more.
    ~TSpscQueue();

    // Producer only.
    void Push(T&& value);

    // Consumer only: the oldest value, or null when the queue is empty.
    T* Front();
    // Consumer only; must follow a Front that returned a value.
    void Pop();
    // Consumer only: every pushed value has been popped.
    bool IsEmpty() const;

private:
    struct TNode
    {
        std::atomic<TNode*> Next = nullptr;
        uint64_t Offset = 0;
        T Slots[BucketSize];
    };

    // Values ever pushed; written by the producer only.
    alignas(64) std::atomic<uint64_t> Count_ = 0;
    // The producer's chunk, the newest.
    TNode* Tail_;

    // The consumer's chunk, the oldest still held.
    alignas(64) TNode* Head_;
    // Values popped.
    uint64_t Offset_ = 0;
    // The consumer's last copy of Count_.
    uint64_t CachedCount_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR

#define SPSC_QUEUE_INL_H_
#include "spsc_queue-inl.h"
#undef SPSC_QUEUE_INL_H_
