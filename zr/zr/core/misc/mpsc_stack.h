#pragma once

// TMpscStack<T>: a lock-free stack that any number of threads push onto and that is
// taken whole: DequeueAll swaps the head out with one exchange, so producers never wait
// for the taker, and values pushed during a take stay for the next one. Concurrent takes
// get disjoint sets of values.
//
//   TMpscStack<TItem> stack;
//   stack.Enqueue(std::move(item));                        // any thread
//   stack.DequeueAll(/*reverse*/ true, [] (TItem& item) {  // oldest push first
//       Consume(std::move(item));
//   });

#include <atomic>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TMpscStack
{
public:
    TMpscStack() = default;
    TMpscStack(const TMpscStack&) = delete;
    TMpscStack& operator=(const TMpscStack&) = delete;

    // Frees the nodes still on the stack with their values.
    ~TMpscStack();

    void Enqueue(const T& value);
    void Enqueue(T&& value);

    // Calls `function` with each value taken (it may move the value out): oldest push
    // first when `reverse`, newest first otherwise. False when the stack was empty.
    template <class F>
    bool DequeueAll(bool reverse, F function);

    std::vector<T> DequeueAll(bool reverse = false);

private:
    struct TNode
    {
        T Value;
        TNode* Next = nullptr;
    };

    std::atomic<TNode*> Head_ = nullptr;

    void DoEnqueue(TNode* node);
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
TMpscStack<T>::~TMpscStack()
{
    auto* node = Head_.load();
    while (node) {
        auto* next = node->Next;
        delete node;
        node = next;
    }
}

template <class T>
void TMpscStack<T>::Enqueue(const T& value)
{
    DoEnqueue(new TNode{value});
}

template <class T>
void TMpscStack<T>::Enqueue(T&& value)
{
    DoEnqueue(new TNode{std::move(value)});
}

template <class T>
void TMpscStack<T>::DoEnqueue(TNode* node)
{
    auto* expected = Head_.load(std::memory_order_relaxed);
    do {
        node->Next = expected;
    } while (!Head_.compare_exchange_weak(expected, node));
}

template <class T>
template <class F>
bool TMpscStack<T>::DequeueAll(bool reverse, F function)
{
    auto* head = Head_.exchange(nullptr);
    if (!head) {
        return false;
    }
    if (reverse) {
        TNode* reversed = nullptr;
        while (head) {
            auto* next = head->Next;
            head->Next = reversed;
            reversed = head;
            head = next;
        }
        head = reversed;
    }
    while (head) {
        auto* next = head->Next;
        function(head->Value);
        delete head;
        head = next;
    }
    return true;
}

template <class T>
std::vector<T> TMpscStack<T>::DequeueAll(bool reverse)
{
    std::vector<T> result;
    DequeueAll(reverse, [&](T& value) {
        result.push_back(std::move(value));
    });
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
