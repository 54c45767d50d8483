/*
 * Stores elements in the object's own bytes until they run out, then in an allocated block. Access
 * to the elements first reads the marker byte to pick the storage, so a change of size or storage
 * has to keep that byte right. Appends try the inline slot, then a free heap slot, and only then
 * call EnsureOnHeapCapacity, which moves the elements to a larger block and so invalidates
 * pointers and iterators. New elements are constructed before the size counts them, so a throwing
 * constructor leaves the size matching the live elements.
 */
#pragma once

// TCompactVector<T, N>: a small vector. Up to N elements live inside the object; more
// spill to one heap block whose size follows the allocator's size classes. The object
// spends one byte on bookkeeping: its last byte is the inline size plus one, or 0 when the
// last 8-byte word holds the heap block's address (user-space addresses have a zero top
// byte). Once on the heap, a vector stays there (clear() keeps the block).
// Not synchronised; one thread at a time. The accessors are forced in line: parsers reach
// the top of a stack at every token.

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zralloc/api/zralloc.h>

#include <util/system/compiler.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace NZR {

template <class T, size_t N>
class TCompactVector
{
    // The marker byte holds the size plus one, so 254 inline elements give 255, the largest value
    // it can take.
    static_assert(N > 0 && N < 255, "the inline capacity must fit the size marker");
    // Elements start right behind the header, so their alignment can be no stricter than the
    // header's 16 bytes.
    static_assert(alignof(T) <= 16, "heap elements follow a 16-byte header");

public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    TCompactVector() noexcept
    {
        SetInlineSize(0);
    }

    // Once the delegated default constructor has finished, the object counts as constructed: if
    // assign throws, the destructor runs and releases what was built so far.
    TCompactVector(const TCompactVector& other)
        : TCompactVector()
    {
        assign(other.begin(), other.end());
    }

    // Accepts a vector with another inline capacity. A template is never the copy constructor, so
    // the overload above is still needed for the same N.
    template <size_t OtherN>
    TCompactVector(const TCompactVector<T, OtherN>& other)
        : TCompactVector()
    {
        assign(other.begin(), other.end());
    }

    TCompactVector(TCompactVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : TCompactVector()
    {
        MoveFrom(std::move(other));
    }

    explicit TCompactVector(size_type count)
        : TCompactVector()
    {
        resize(count);
    }

    TCompactVector(size_type count, const T& value)
        : TCompactVector()
    {
        resize(count, value);
    }

    // The constraint keeps two integers away from this overload: for int elements, (3, 7) would
    // otherwise match it better than the count-and-value constructor.
    template <class TIterator>
        requires (!std::is_integral_v<TIterator>)
    TCompactVector(TIterator first, TIterator last)
        : TCompactVector()
    {
        assign(first, last);
    }

    TCompactVector(std::initializer_list<T> list)
        : TCompactVector()
    {
        assign(list.begin(), list.end());
    }

    // The elements go first, because on the heap they live in the block that is freed next.
    ~TCompactVector()
    {
        DestroyRange(begin(), end());
        if (!IsInline()) {
            NZRAlloc::FreeNonNull(GetOnHeapStorage());
        }
    }

    TCompactVector& operator=(const TCompactVector& other)
    {
        // assign clears the target first, which on self-assignment would destroy the source.
        if (this != &other) {
            assign(other.begin(), other.end());
        }
        return *this;
    }

    TCompactVector& operator=(TCompactVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    {
        if (this != &other) {
            clear();
            // MoveFrom needs an empty inline target, so the block that clear() kept is released
            // and the marker reset.
            if (!IsInline()) {
                NZRAlloc::FreeNonNull(GetOnHeapStorage());
                SetInlineSize(0);
            }
            MoveFrom(std::move(other));
        }
        return *this;
    }

    TCompactVector& operator=(std::initializer_list<T> list)
    {
        assign(list.begin(), list.end());
        return *this;
    }

    bool empty() const noexcept
    {
        return size() == 0;
    }

    K_FORCE_INLINE size_type size() const noexcept
    {
        if (IsInline()) {
            return InlineSize();
        }
        const auto* storage = GetOnHeapStorage();
        return static_cast<size_type>(storage->End - storage->Elements());
    }

    size_type capacity() const noexcept
    {
        if (IsInline()) {
            return N;
        }
        const auto* storage = GetOnHeapStorage();
        return static_cast<size_type>(storage->Capacity - storage->Elements());
    }

    K_FORCE_INLINE T* data() noexcept
    {
        return IsInline() ? InlineElements() : GetOnHeapStorage()->Elements();
    }

    K_FORCE_INLINE const T* data() const noexcept
    {
        return const_cast<TCompactVector*>(this)->data();
    }

    K_FORCE_INLINE iterator begin() noexcept
    {
        return data();
    }

    K_FORCE_INLINE const_iterator begin() const noexcept
    {
        return data();
    }

    K_FORCE_INLINE iterator end() noexcept
    {
        return IsInline() ? InlineElements() + InlineSize() : GetOnHeapStorage()->End;
    }

    K_FORCE_INLINE const_iterator end() const noexcept
    {
        return const_cast<TCompactVector*>(this)->end();
    }

    reverse_iterator rbegin() noexcept
    {
        return reverse_iterator(end());
    }

    const_reverse_iterator rbegin() const noexcept
    {
        return const_reverse_iterator(end());
    }

    reverse_iterator rend() noexcept
    {
        return reverse_iterator(begin());
    }

    const_reverse_iterator rend() const noexcept
    {
        return const_reverse_iterator(begin());
    }

    K_FORCE_INLINE T& operator[](size_type index) noexcept
    {
        return data()[index];
    }

    K_FORCE_INLINE const T& operator[](size_type index) const noexcept
    {
        return data()[index];
    }

    K_FORCE_INLINE T& front() noexcept
    {
        return *begin();
    }

    K_FORCE_INLINE const T& front() const noexcept
    {
        return *begin();
    }

    K_FORCE_INLINE T& back() noexcept
    {
        return *(end() - 1);
    }

    K_FORCE_INLINE const T& back() const noexcept
    {
        return *(end() - 1);
    }

    void push_back(const T& value)
    {
        if constexpr (std::is_trivially_copyable_v<T> && sizeof(T) <= 2 * sizeof(void*)) {
            // A private copy cannot alias the vector, and stays in registers.
            T copy = value;
            PushBackImpl(&copy, [](T* dst, const T* src) {
                new (dst) T(*src);
            });
        } else {
            // Passed by address without a copy; PushBackImpl copes with a value that lies inside
            // this vector.
            PushBackImpl(&value, [](T* dst, const T* src) {
                new (dst) T(*src);
            });
        }
    }

    void push_back(T&& value)
    {
        PushBackImpl(&value, [](T* dst, T* src) {
            new (dst) T(std::move(*src));
        });
    }

    template <class... TArgs>
    T& emplace_back(TArgs&&... args)
    {
        // Markers 1 to N mean inline with a free slot, N + 1 means inline and full, 0 means heap.
        // With N = 4 and two elements the marker is 3: the new element goes to index 2 and the
        // marker becomes 4.
        if (auto marker = GetMarker(); marker != 0 && marker <= N) [[likely]] {
            T* slot = InlineElements() + (marker - 1);
            new (slot) T(std::forward<TArgs>(args)...);
            Storage_[ByteSize - 1] = static_cast<unsigned char>(marker + 1);
            return *slot;
        }
        if (!IsInline()) {
            auto* storage = GetOnHeapStorage();
            if (storage->End < storage->Capacity) [[likely]] {
                T* slot = storage->End;
                new (slot) T(std::forward<TArgs>(args)...);
                ++storage->End;
                return *slot;
            }
        }
        // The arguments may refer into the vector: build the element before moving.
        T value(std::forward<TArgs>(args)...);
        // Zero asks for no particular capacity; the incremental flag makes the block at least
        // double the present one.
        EnsureOnHeapCapacity(0, /*incremental*/ true);
        auto* storage = GetOnHeapStorage();
        T* slot = storage->End;
        new (slot) T(std::move(value));
        ++storage->End;
        return *slot;
    }

    void pop_back()
    {
        // There must be an element to remove; on an empty inline vector the count below would be
        // zero and the index would wrap.
        ZR_ASSERT(!empty());
        if (IsInline()) {
            auto count = InlineSize();
            InlineElements()[count - 1].~T();
            SetInlineSize(count - 1);
        } else {
            auto* storage = GetOnHeapStorage();
            --storage->End;
            storage->End->~T();
        }
    }

    void reserve(size_type newCapacity)
    {
        // Never shrinks, and a request within the present capacity leaves the storage alone.
        if (newCapacity > capacity()) {
            EnsureOnHeapCapacity(newCapacity, /*incremental*/ false);
        }
    }

    void resize(size_type newSize)
    {
        ResizeImpl(newSize, [](T* dst) {
            new (dst) T();
        });
    }

    void resize(size_type newSize, const T& value)
    {
        ResizeImpl(newSize, [&](T* dst) {
            new (dst) T(value);
        });
    }

    void clear() noexcept
    {
        DestroyRange(begin(), end());
        if (IsInline()) {
            SetInlineSize(0);
        } else {
            auto* storage = GetOnHeapStorage();
            storage->End = storage->Elements();
        }
    }

    // The old elements are destroyed before the range is read, so it must not point into this
    // vector. The range is walked twice, once to count and once to copy, so single-pass iterators
    // do not work.
    template <class TIterator>
    void assign(TIterator first, TIterator last)
    {
        clear();
        auto count = static_cast<size_type>(std::distance(first, last));
        if (capacity() < count) {
            EnsureOnHeapCapacity(count, /*incremental*/ false);
        }
        T* dst = data();
        for (; first != last; ++first, ++dst) {
            new (dst) T(*first);
            // Updated after each element, so if a later copy throws, the destructor still destroys
            // exactly those already built.
            SetSize(dst + 1 - data());
        }
    }

    void swap(TCompactVector& other)
    {
        if (this == &other) {
            return;
        }
        // Three moves: heap blocks change hands by pointer, while inline elements are moved one by
        // one.
        TCompactVector temp(std::move(other));
        other = std::move(*this);
        *this = std::move(temp);
    }

    friend bool operator==(const TCompactVector& lhs, const TCompactVector& rhs)
    {
        // The four-iterator form also returns false when the lengths differ.
        return std::equal(lhs.begin(), lhs.end(), rhs.begin(), rhs.end());
    }

    K_FORCE_INLINE bool IsInline() const noexcept
    {
        return GetMarker() != 0;
    }

private:
    // The heap block: two pointers, then the elements.
    struct alignas(16) TOnHeapStorage
    {
        // One past the last live element; Capacity is one past the last slot. Size and capacity
        // are distances from Elements().
        T* End;
        T* Capacity;

        T* Elements() noexcept
        {
            return reinterpret_cast<T*>(this + 1);
        }

        const T* Elements() const noexcept
        {
            return reinterpret_cast<const T*>(this + 1);
        }
    };

    static_assert(sizeof(TOnHeapStorage) == 16);

    // Room for the inline elements plus the marker byte, rounded up to whole 8-byte words. Four
    // 4-byte elements need 17 bytes and get 24; one single-byte element gets 8, which still holds
    // a pointer.
    static constexpr size_t ByteSize = (N * sizeof(T) + 1 + 7) / 8 * 8;
    static constexpr size_t Alignment = std::max(alignof(T), alignof(void*));

    // Inline elements fill this from the front. In heap mode only the last word has meaning, and
    // the rest is left over.
    alignas(Alignment) unsigned char Storage_[ByteSize];

    K_FORCE_INLINE uint8_t GetMarker() const noexcept
    {
        return Storage_[ByteSize - 1];
    }

    K_FORCE_INLINE size_t InlineSize() const noexcept
    {
        // Valid only in inline mode: a heap marker of 0 would wrap to the largest size_t.
        return static_cast<size_t>(GetMarker()) - 1;
    }

    void SetInlineSize(size_t size) noexcept
    {
        Storage_[ByteSize - 1] = static_cast<unsigned char>(size + 1);
    }

    K_FORCE_INLINE T* InlineElements() noexcept
    {
        // launder yields a usable pointer to the T objects that placement new created in the byte
        // array.
        return std::launder(reinterpret_cast<T*>(Storage_));
    }

    K_FORCE_INLINE TOnHeapStorage* GetOnHeapStorage() const noexcept
    {
        TOnHeapStorage* storage;
        ::memcpy(&storage, Storage_ + ByteSize - sizeof(storage), sizeof(storage));
        return storage;
    }

    // Also switches the vector to heap mode: on a little-endian machine the address's zero top
    // byte lands on the marker. It does not free a previous block.
    void SetOnHeapStorage(TOnHeapStorage* storage) noexcept
    {
        ::memcpy(Storage_ + ByteSize - sizeof(storage), &storage, sizeof(storage));
    }

    // Only records the size; constructing or destroying the elements is up to the caller.
    void SetSize(size_type size) noexcept
    {
        if (IsInline()) {
            SetInlineSize(size);
        } else {
            auto* storage = GetOnHeapStorage();
            storage->End = storage->Elements() + size;
        }
    }

    static void DestroyRange(T* first, T* last) noexcept
    {
        // For trivially destructible types the loop vanishes, and clearing costs only the size
        // update.
        if constexpr (!std::is_trivially_destructible_v<T>) {
            for (; first != last; ++first) {
                first->~T();
            }
        }
    }

    // The construct callback decides between copying and moving, so both push_back overloads share
    // the search for a slot.
    template <class TPointer, class TConstruct>
    void PushBackImpl(TPointer valuePtr, TConstruct construct)
    {
        // The marker is read once: storing the element may touch its byte as far as the
        // compiler knows.
        if (auto marker = GetMarker(); marker != 0 && marker <= N) [[likely]] {
            construct(InlineElements() + (marker - 1), valuePtr);
            Storage_[ByteSize - 1] = static_cast<unsigned char>(marker + 1);
            return;
        }
        if (!IsInline()) {
            auto* storage = GetOnHeapStorage();
            if (storage->End < storage->Capacity) [[likely]] {
                construct(storage->End, valuePtr);
                ++storage->End;
                return;
            }
        }

        // The value may be one of our own elements: re-base it onto the new storage.
        T* oldBegin = begin();
        T* oldEnd = end();
        auto* rawValue = const_cast<T*>(static_cast<const T*>(valuePtr));
        // std::less and std::less_equal give a total order even for pointers into unrelated
        // objects, where the built-in operators promise none.
        bool fromSelf = std::less_equal<const T*>()(oldBegin, rawValue) && std::less<const T*>()(rawValue, oldEnd);
        auto index = fromSelf ? rawValue - oldBegin : 0;

        EnsureOnHeapCapacity(0, /*incremental*/ true);

        ZR_ASSERT(!IsInline());
        auto* storage = GetOnHeapStorage();
        // The old address is dead after the growth, but the element kept its index: pushing
        // element 1 of a full vector reads from index 1 of the new block.
        if (fromSelf) {
            valuePtr = storage->Elements() + index;
        }
        construct(storage->End, valuePtr);
        ++storage->End;
    }

    template <class TConstruct>
    void ResizeImpl(size_type newSize, TConstruct construct)
    {
        auto oldSize = size();
        // Shrinking destroys the tail and keeps the storage, so a heap vector does not return
        // inline.
        if (newSize <= oldSize) {
            DestroyRange(begin() + newSize, end());
            SetSize(newSize);
            return;
        }
        if (newSize > capacity()) {
            // Asks for the requested size without doubling; appends are what grow geometrically.
            EnsureOnHeapCapacity(newSize, /*incremental*/ false);
        }
        T* base = data();
        for (auto index = oldSize; index < newSize; ++index) {
            construct(base + index);
            // The size follows each construction, so a throw part way leaves the elements already
            // added in place.
            SetSize(index + 1);
        }
    }

    // Moves the contents to a fresh heap block, from inline or heap storage alike. Callers use it
    // only when the present capacity is too small.
    void EnsureOnHeapCapacity(size_type newCapacity, bool incremental)
    {
        // At least one more than fits inline. A full inline vector with N = 4 that grows
        // incrementally gets max(5, 8) = 8 slots before rounding.
        newCapacity = std::max(newCapacity, N + 1);
        if (incremental) {
            newCapacity = std::max(newCapacity, capacity() * 2);
        }

        // The allocator may round the size up, and the capacity is recomputed to use the slack.
        // Eight 8-byte elements ask for 16 + 64 = 80 bytes; if that became 96, the block would
        // hold (96 - 16) / 8 = 10.
        size_t byteSize = NZRAlloc::GetAllocationSize(sizeof(TOnHeapStorage) + newCapacity * sizeof(T));
        newCapacity = (byteSize - sizeof(TOnHeapStorage)) / sizeof(T);

        auto* newStorage = static_cast<TOnHeapStorage*>(NZRAlloc::Allocate(byteSize));
        // Nothing has been changed yet, so a failed allocation leaves the vector as it was.
        if (!newStorage) {
            throw std::bad_alloc();
        }
        // A nonzero top byte would be read back as an inline marker, and the address would be
        // taken for element data.
        ZR_VERIFY((reinterpret_cast<uintptr_t>(newStorage) >> 56) == 0);

        T* oldBegin = begin();
        T* oldEnd = end();
        auto count = static_cast<size_type>(oldEnd - oldBegin);
        T* newElements = newStorage->Elements();
        if constexpr (std::is_trivially_copyable_v<T>) {
            if (count > 0) {
                ::memcpy(static_cast<void*>(newElements), oldBegin, count * sizeof(T));
            }
        } else {
            for (size_type index = 0; index < count; ++index) {
                // Copies when moving could throw and a copy is possible, so that a throw does not
                // leave the old elements half moved out.
                new (newElements + index) T(std::move_if_noexcept(oldBegin[index]));
            }
            DestroyRange(oldBegin, oldEnd);
        }

        // The marker still describes the old storage here, and its block can go now that the
        // elements have left it.
        if (!IsInline()) {
            NZRAlloc::FreeNonNull(GetOnHeapStorage());
        }

        newStorage->End = newElements + count;
        newStorage->Capacity = newElements + newCapacity;
        // Must come last: it overwrites the old block's address or, in inline mode, the tail bytes
        // that may have held elements.
        SetOnHeapStorage(newStorage);
    }

    void MoveFrom(TCompactVector&& other)
    {
        // Called on an empty inline vector.
        if (other.IsInline()) {
            auto count = other.size();
            T* src = other.InlineElements();
            T* dst = InlineElements();
            for (size_type index = 0; index < count; ++index) {
                new (dst + index) T(std::move(src[index]));
                SetInlineSize(index + 1);
            }
            // Moved-from elements are still live objects; this destroys them and leaves the source
            // empty.
            other.clear();
        } else {
            SetOnHeapStorage(other.GetOnHeapStorage());
            // Gives up ownership: without this both vectors would free the same block.
            other.SetInlineSize(0);
        }
    }
};

} // namespace NZR
