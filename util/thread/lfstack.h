#pragma once

// TLockFreeStack: a last-in, first-out stack that any number of threads push to and pop
// from without a lock.
//
//   TLockFreeStack<TItem*> idle;
//   idle.Enqueue(item);
//   TItem* next;
//   if (idle.Dequeue(&next)) { ... }
//
// A popped node may still be read by a Dequeue that loaded it as the head just before;
// so a node is freed only when no other Dequeue is in progress, and is otherwise parked
// on a list that the next Dequeue finding itself alone frees whole. The destructor frees
// the nodes and leaves the values alone (a stack of owning raw pointers is emptied by its
// owner first).

#include <atomic>
#include <cstdint>
#include <utility>

template <class T>
class TLockFreeStack
{
public:
    TLockFreeStack() = default;
    TLockFreeStack(const TLockFreeStack&) = delete;
    TLockFreeStack& operator=(const TLockFreeStack&) = delete;

    ~TLockFreeStack()
    {
        FreeList(Head_.load(), &TNode::Next);
        FreeList(ToFree_.load(), &TNode::NextToFree);
    }

    void Enqueue(const T& value)
    {
        PushChain(Head_, &TNode::Next, new TNode(value), nullptr);
    }

    void Enqueue(T&& value)
    {
        PushChain(Head_, &TNode::Next, new TNode(std::move(value)), nullptr);
    }

    //! Moves the most recently pushed value out; false when the stack is empty.
    bool Dequeue(T* value)
    {
        DequeueCount_.fetch_add(1);
        auto* current = Head_.load();
        while (current) {
            // `current` cannot be freed meanwhile: this call is counted in.
            if (Head_.compare_exchange_weak(current, current->Next)) {
                *value = std::move(current->Value);
                Retire(current);
                return true;
            }
        }
        TryToFreeMemory();
        DequeueCount_.fetch_sub(1);
        return false;
    }

    bool IsEmpty() const
    {
        return Head_.load() == nullptr;
    }

private:
    struct TNode
    {
        T Value;
        TNode* Next = nullptr;
        // The link of the list of nodes to free: a node's Next is never written once the
        // node is on the stack, as a late Dequeue may still read it.
        TNode* NextToFree = nullptr;

        template <class U>
        explicit TNode(U&& value)
            : Value(std::forward<U>(value))
        { }
    };

    std::atomic<TNode*> Head_ = nullptr;
    // Popped nodes that a concurrent Dequeue may still be reading.
    std::atomic<TNode*> ToFree_ = nullptr;
    std::atomic<int64_t> DequeueCount_ = 0;

    static void PushChain(std::atomic<TNode*>& head, TNode* TNode::*link, TNode* first, TNode* last)
    {
        if (!last) {
            last = first;
        }
        auto* current = head.load();
        do {
            last->*link = current;
        } while (!head.compare_exchange_weak(current, first));
    }

    static void FreeList(TNode* node, TNode* TNode::*link)
    {
        while (node) {
            auto* next = node->*link;
            delete node;
            node = next;
        }
    }

    // Ends a successful Dequeue: frees the popped node unless someone may read it.
    void Retire(TNode* node)
    {
        if (DequeueCount_.load() == 1) {
            // Every Dequeue that could have loaded the node has ended, and later ones
            // cannot reach it.
            TryToFreeMemory();
            delete node;
        } else {
            PushChain(ToFree_, &TNode::NextToFree, node, nullptr);
        }
        DequeueCount_.fetch_sub(1);
    }

    void TryToFreeMemory()
    {
        if (DequeueCount_.load() != 1 || !ToFree_.load()) {
            return;
        }
        auto* list = ToFree_.exchange(nullptr);
        // A Dequeue still holding one of these nodes began before the node left the
        // stack and is counted in now.
        if (DequeueCount_.load() == 1) {
            FreeList(list, &TNode::NextToFree);
        } else if (list) {
            auto* last = list;
            while (last->NextToFree) {
                last = last->NextToFree;
            }
            PushChain(ToFree_, &TNode::NextToFree, list, last);
        }
    }
};
