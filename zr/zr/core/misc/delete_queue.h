#pragma once

// TDeleteQueue<T>: many threads hand values over with Enqueue; a taker drains them all
// at once with DequeueAll, newest first. Each value lives in a heap node on a lock-free
// TFreeList. Enqueue and DequeueAll may run concurrently from any threads; values left
// at destruction are freed without being handed to anyone.

#include <zr/zr/core/misc/free_list.h>

#include <atomic>
#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TDeleteQueue
{
public:
    TDeleteQueue() = default;
    TDeleteQueue(const TDeleteQueue&) = delete;
    TDeleteQueue& operator=(const TDeleteQueue&) = delete;

    ~TDeleteQueue()
    {
        EraseList(Stack_.ExtractAll());
    }

    void Enqueue(T&& value)
    {
        Stack_.Put(new TNode(std::move(value)));
    }

    // Calls handler(value) for every value present, newest first. The nodes are freed
    // in every case, also when the handler throws.
    template <class THandler>
    void DequeueAll(THandler&& handler)
    {
        auto* head = Stack_.ExtractAll();

        struct TEraseGuard
        {
            TNode* Head;
            ~TEraseGuard() { EraseList(Head); }
        } guard{head};

        for (auto* node = head; node; node = node->Next.load()) {
            handler(node->Value);
        }
    }

private:
    struct TNode
        : public TFreeListItemBase<TNode>
    {
        T Value;

        explicit TNode(T&& value)
            : Value(std::move(value))
        { }
    };

    TFreeList<TNode> Stack_;

    static void EraseList(TNode* node) noexcept
    {
        while (node) {
            auto* next = node->Next.load(std::memory_order_acquire);
            delete node;
            node = next;
        }
    }
};

} // namespace NZR
