/*
 * Gives each value a running position; its slot is that position minus its chunk's Offset. Front
 * rereads the shared count only when its cached copy is used up, which spares the consumer most
 * contact with the producer's cache line. Pop just advances the position, leaving chunks to a
 * later Front or the destructor.
 */
#ifndef SPSC_QUEUE_INL_H_
#error "Direct inclusion of this file is not allowed, include spsc_queue.h"
// For the sake of sane code completion.
#include "spsc_queue.h"
#endif

#include <library/cpp/zr/misc/assert.h>

#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
TSpscQueue<T>::TSpscQueue()
    : Tail_(new TNode())
    , Head_(Tail_)
{ }

template <class T>
TSpscQueue<T>::~TSpscQueue()
{
    auto* node = Head_;
    while (node) {
        auto* next = node->Next.load();
        delete node;
        node = next;
    }
}

template <class T>
void TSpscQueue<T>::Push(T&& value)
{
    auto count = Count_.load();
    auto index = count - Tail_->Offset;
    // With count 128 and Offset 0 the index is 128, so the new chunk gets Offset 128 and the value
    // slot 0.
    if (index == BucketSize) {
        auto* node = new TNode();
        node->Offset = count;
        auto* previous = Tail_;
        Tail_ = node;
        previous->Next.store(node);
        index = 0;
    }
    Tail_->Slots[index] = std::move(value);
    Count_.store(count + 1);
}

template <class T>
T* TSpscQueue<T>::Front()
{
    if (Offset_ >= CachedCount_) {
        CachedCount_ = Count_.load();
        if (Offset_ >= CachedCount_) {
            return nullptr;
        }
    }
    while (Offset_ >= Head_->Offset + BucketSize) {
        auto* next = Head_->Next.load();
        // A counted value past this chunk implies a stored link.
        ZR_VERIFY(next);
        delete Head_;
        Head_ = next;
    }
    return &Head_->Slots[Offset_ - Head_->Offset];
}

template <class T>
void TSpscQueue<T>::Pop()
{
    ++Offset_;
}

template <class T>
bool TSpscQueue<T>::IsEmpty() const
{
    auto count = Count_.load();
    ZR_ASSERT(Offset_ <= count);
    return Offset_ == count;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
