#pragma once

// TRingQueue<T>: a growable circular FIFO buffer. Starts with 16 slots, doubles when
// full and never shrinks, so steady-state use allocates nothing. One slot is always
// kept free: Head_ == Tail_ only when the queue is empty.
// Not synchronised: one thread at a time.
//
//   TRingQueue<int> queue;
//   queue.push(1);
//   for (int value : queue) { ... }   // front to back, without changing the queue
//   queue.pop();

#include <library/cpp/zr/misc/assert.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T, class TAllocator = std::allocator<T>>
class TRingQueue
{
public:
    using value_type = T;
    using reference = T&;
    using const_reference = const T&;
    using size_type = size_t;

    // Walks the slots from Head_ to Tail_, continuing at Begin_ after the last slot.
    template <class TValue>
    class TIteratorBase
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::remove_const_t<TValue>;
        using difference_type = std::ptrdiff_t;
        using pointer = TValue*;
        using reference = TValue&;

        TIteratorBase() = default;

        reference operator*() const noexcept { return *Slot_; }
        pointer operator->() const noexcept { return Slot_; }

        TIteratorBase& operator++() noexcept
        {
            Slot_ = Queue_->Next(Slot_);
            return *this;
        }

        TIteratorBase operator++(int) noexcept
        {
            auto result = *this;
            ++*this;
            return result;
        }

        bool operator==(const TIteratorBase& other) const noexcept { return Slot_ == other.Slot_; }

    private:
        friend class TRingQueue;

        TIteratorBase(TValue* slot, const TRingQueue* queue) noexcept
            : Slot_(slot)
            , Queue_(queue)
        { }

        TValue* Slot_ = nullptr;
        const TRingQueue* Queue_ = nullptr;
    };

    using iterator = TIteratorBase<T>;
    using const_iterator = TIteratorBase<const T>;

    explicit TRingQueue(const TAllocator& allocator = TAllocator())
        : Allocator_(allocator)
    {
        Begin_ = Allocate(Capacity_);
        End_ = Begin_ + Capacity_;
        Head_ = Tail_ = Begin_;
    }

    TRingQueue(const TRingQueue&) = delete;
    TRingQueue& operator=(const TRingQueue&) = delete;

    ~TRingQueue()
    {
        while (Size_ > 0) {
            pop();
        }
        Deallocate(Begin_, Capacity_);
    }

    void push(const T& value)
    {
        EnsureFreeSlot();
        new (Tail_) T(value);
        Advance();
    }

    void push(T&& value)
    {
        EnsureFreeSlot();
        new (Tail_) T(std::move(value));
        Advance();
    }

    void pop()
    {
        ZR_ASSERT(Size_ > 0);
        if constexpr (!std::is_trivially_destructible_v<T>) {
            Head_->~T();
        }
        Head_ = Next(Head_);
        --Size_;
    }

    T& front() noexcept { return *Head_; }
    const T& front() const noexcept { return *Head_; }

    size_t size() const noexcept { return Size_; }
    bool empty() const noexcept { return Size_ == 0; }

    // The number of slots of the buffer; it holds at most capacity() - 1 elements.
    size_t capacity() const noexcept { return Capacity_; }

    iterator begin() noexcept { return iterator(Head_, this); }
    iterator end() noexcept { return iterator(Tail_, this); }
    const_iterator begin() const noexcept { return const_iterator(Head_, this); }
    const_iterator end() const noexcept { return const_iterator(Tail_, this); }

private:
    [[no_unique_address]] TAllocator Allocator_;
    uint64_t Capacity_ = 16;
    T* Begin_ = nullptr;
    T* End_ = nullptr;
    uint64_t Size_ = 0;
    T* Head_ = nullptr;
    T* Tail_ = nullptr;

    template <class TPointer>
    TPointer* Next(TPointer* slot) const noexcept
    {
        ++slot;
        return slot == End_ ? Begin_ : slot;
    }

    T* Allocate(size_t count)
    {
        return std::allocator_traits<TAllocator>::allocate(Allocator_, count);
    }

    void Deallocate(T* buffer, size_t count) noexcept
    {
        std::allocator_traits<TAllocator>::deallocate(Allocator_, buffer, count);
    }

    void Advance() noexcept
    {
        Tail_ = Next(Tail_);
        ++Size_;
    }

    void EnsureFreeSlot()
    {
        if (Capacity_ == Size_ + 1) {
            Grow();
        }
    }

    // Moves [from, to) into uninitialised slots starting at `destination` and ends the
    // lifetime of the sources; returns the slot after the last moved element.
    static T* Relocate(T* from, T* to, T* destination) noexcept
    {
        if constexpr (std::is_trivially_copyable_v<T>) {
            auto count = static_cast<size_t>(to - from);
            if (count > 0) {
                std::memcpy(static_cast<void*>(destination), static_cast<const void*>(from), count * sizeof(T));
            }
            return destination + count;
        } else {
            static_assert(std::is_nothrow_move_constructible_v<T>, "ring queue elements must be nothrow movable");
            for (; from != to; ++from, ++destination) {
                new (destination) T(std::move(*from));
                from->~T();
            }
            return destination;
        }
    }

    void Grow()
    {
        auto newCapacity = Capacity_ * 2;
        auto* newBuffer = Allocate(newCapacity);

        if (Tail_ < Head_) {
            auto* destination = Relocate(Head_, End_, newBuffer);
            Relocate(Begin_, Tail_, destination);
        } else {
            Relocate(Head_, Tail_, newBuffer);
        }

        Deallocate(Begin_, Capacity_);

        Begin_ = newBuffer;
        Head_ = newBuffer;
        End_ = newBuffer + newCapacity;
        Tail_ = Head_ + Size_;
        Capacity_ = newCapacity;
    }
};

////////////////////////////////////////////////////////////////////////////////

// A read-only view of a ring queue that walks it front to back (for formatting).
template <class T, class TAllocator = std::allocator<T>>
class TRingQueueIterableWrapper
{
public:
    explicit TRingQueueIterableWrapper(const TRingQueue<T, TAllocator>& queue) noexcept
        : Queue_(queue)
    { }

    auto begin() const noexcept { return Queue_.begin(); }
    auto end() const noexcept { return Queue_.end(); }

private:
    const TRingQueue<T, TAllocator>& Queue_;
};

} // namespace NZR
