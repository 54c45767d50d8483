#pragma once

// A lock-free intrusive queue for many producers and one consumer, in three layers:
// TRelaxedMpscQueueBase links hooks, TRelaxedIntrusiveMpscQueue<T, Hook> carries
// objects that contain a hook, TRelaxedMpscQueue<T> carries values in heap nodes.
// Enqueue (any thread) is one exchange and never waits. Dequeue (one consumer thread
// only) never waits either and is "relaxed": while a producer is between its exchange
// and the store that links its predecessor, the consumer may see the queue as empty;
// it tries again later.
//
//   TRelaxedMpscQueue<int> queue;
//   queue.Enqueue(1);            // any thread
//   int value;
//   if (queue.TryDequeue(&value)) { ... }   // the consumer thread

#include <library/cpp/zr/misc/assert.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

struct TRelaxedMpscQueueHook
{
    std::atomic<TRelaxedMpscQueueHook*> Next = nullptr;
};

////////////////////////////////////////////////////////////////////////////////

class TRelaxedMpscQueueBase
{
protected:
    TRelaxedMpscQueueBase() = default;
    TRelaxedMpscQueueBase(const TRelaxedMpscQueueBase&) = delete;
    TRelaxedMpscQueueBase& operator=(const TRelaxedMpscQueueBase&) = delete;

    // The queue must be drained and no producer may still be running.
    ~TRelaxedMpscQueueBase();

    // Appends a hook; any thread.
    void EnqueueImpl(TRelaxedMpscQueueHook* node) noexcept;

    // Returns the next hook or null (empty, or a producer has not linked yet);
    // consumer only.
    TRelaxedMpscQueueHook* TryDequeueImpl() noexcept;

private:
    friend class TRelaxedMpscQueueTestAccess;

    // The dummy node; in the chain whenever the queue is empty and at rest.
    TRelaxedMpscQueueHook Stub_;
    // Most recently enqueued hook; producers append here.
    alignas(64) std::atomic<TRelaxedMpscQueueHook*> Head_ = &Stub_;
    // The hook the consumer reads next; consumer only.
    alignas(64) TRelaxedMpscQueueHook* Tail_ = &Stub_;
};

////////////////////////////////////////////////////////////////////////////////

// `Hook` names the TRelaxedMpscQueueHook member of T. The queue owns the objects it
// holds and frees those left at destruction.
template <class T, TRelaxedMpscQueueHook T::*Hook>
class TRelaxedIntrusiveMpscQueue
    : protected TRelaxedMpscQueueBase
{
public:
    TRelaxedIntrusiveMpscQueue() = default;

    ~TRelaxedIntrusiveMpscQueue()
    {
        while (TryDequeue()) { }
    }

    void Enqueue(std::unique_ptr<T> object) noexcept
    {
        EnqueueImpl(MemberToHook(object.release()));
    }

    std::unique_ptr<T> TryDequeue() noexcept
    {
        return std::unique_ptr<T>(HookToMember(TryDequeueImpl()));
    }

private:
    static std::ptrdiff_t HookOffset() noexcept
    {
        // The hook's byte position inside T, taken on storage that is never constructed.
        alignas(T) static char storage[sizeof(T)];
        auto* object = reinterpret_cast<T*>(storage);
        return reinterpret_cast<char*>(&(object->*Hook)) - storage;
    }

    static TRelaxedMpscQueueHook* MemberToHook(T* object) noexcept
    {
        return object ? &(object->*Hook) : nullptr;
    }

    static T* HookToMember(TRelaxedMpscQueueHook* hook) noexcept
    {
        return hook ? reinterpret_cast<T*>(reinterpret_cast<char*>(hook) - HookOffset()) : nullptr;
    }
};

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

template <class T>
struct TRelaxedMpscQueueNode
{
    T Value;
    TRelaxedMpscQueueHook Hook;

    explicit TRelaxedMpscQueueNode(T&& value)
        : Value(std::move(value))
    { }
};

} // namespace NDetail

// Values in heap nodes, one node per enqueued value.
template <class T>
class TRelaxedMpscQueue
{
public:
    void Enqueue(T&& value)
    {
        Impl_.Enqueue(std::make_unique<TNode>(std::move(value)));
    }

    // Moves the next value into *out and returns true; returns false and leaves *out
    // untouched when nothing can be dequeued now.
    bool TryDequeue(T* out)
    {
        auto node = Impl_.TryDequeue();
        if (!node) {
            return false;
        }
        *out = std::move(node->Value);
        return true;
    }

private:
    using TNode = NDetail::TRelaxedMpscQueueNode<T>;

    TRelaxedIntrusiveMpscQueue<TNode, &TNode::Hook> Impl_;
};

} // namespace NZR
