#pragma once

// THashTable: the core library's chained hash table, and its two faces THashMap (unique
// keys with values) and THashSet (unique keys). Bucket counts are primes from a fixed
// table (util/generic/hash_primes.h); growth keeps at most one element per bucket.
// Iteration goes bucket by bucket in ascending index and, within a bucket, newest first.
// A table is used by one thread at a time, or under the caller's lock.
//
//   THashMap<TStringBuf, int> m;
//   m["a"] = 1;
//   if (const int* v = m.FindPtr("a")) { ... }
//
// Representation. The bucket array is one allocation of d + 2 pointer-sized slots:
//   slot -1      the capacity of the allocation in slots (d + 2 when allocated)
//   slots 0..d-1 the buckets: the first node of the chain, or null
//   slot d       the end marker, the value 1
// The last node of a chain does not point back at the table: its `next` is the address
// of the following bucket slot with the low bit set. An iterator is therefore a single
// node pointer; advancing past a chain scans forward to the next non-null slot, and the
// end marker (1, untagged to null) ends the walk. Empty tables share the static array
// _khashtable_empty_data = {3, 0, 1} with one bucket and allocate nothing.

#include <util/generic/hash_fwd.h>
#include <util/generic/hash_primes.h>
#include <util/generic/mapfindptr.h>
#include <util/system/compiler.h>
#include <util/system/kassert.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

// The static bucket array of empty tables: {capacity 3, one empty bucket, end marker}.
// Never written and never freed.
extern void* _khashtable_empty_data[3];

template <class V>
struct __khashtable_node
{
    // The following node of the chain (low bit 0), or the tagged address of the next
    // bucket slot (low bit 1) for the last node of a chain.
    __khashtable_node* next;
    V val;
};

namespace NHashTablePrivate {
template <class TNode>
K_FORCE_INLINE bool IsTagged(const TNode* p) noexcept
{
    return reinterpret_cast<uintptr_t>(p) & 1;
}

template <class TNode>
K_FORCE_INLINE TNode* Tag(TNode** slot) noexcept
{
    return reinterpret_cast<TNode*>(reinterpret_cast<uintptr_t>(slot) | 1);
}

template <class TNode>
K_FORCE_INLINE TNode* Untag(TNode* p) noexcept
{
    return reinterpret_cast<TNode*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(1));
}

// The first node found at or after `slot`; the end marker gives null.
template <class TNode>
inline TNode* FirstFrom(TNode** slot) noexcept
{
    while (!*slot) {
        ++slot;
    }
    return Untag(*slot);
}

// The node after n in iteration order, or null.
template <class TNode>
inline TNode* NextNode(TNode* n) noexcept
{
    TNode* next = n->next;
    if (!IsTagged(next)) {
        return next;
    }
    return FirstFrom(reinterpret_cast<TNode**>(Untag(next)));
}

// Key extractors of the two faces.
struct TSelect1st
{
    template <class TPair>
    const auto& operator()(const TPair& p) const noexcept
    {
        return p.first;
    }
};

struct TIdentity
{
    template <class T>
    const T& operator()(const T& v) const noexcept
    {
        return v;
    }
};
}

template <class V>
struct __khashtable_const_iterator;

// Forward iterator over a table's elements. One node pointer; end is null.
template <class V>
struct __khashtable_iterator
{
    using node = __khashtable_node<V>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = V;
    using difference_type = ptrdiff_t;
    using pointer = V*;
    using reference = V&;

    node* cur = nullptr;

    __khashtable_iterator() noexcept = default;
    explicit __khashtable_iterator(node* n) noexcept
        : cur(n)
    {
    }

    reference operator*() const noexcept
    {
        return cur->val;
    }
    pointer operator->() const noexcept
    {
        return &cur->val;
    }
    __khashtable_iterator& operator++() noexcept
    {
        cur = NHashTablePrivate::NextNode(cur);
        return *this;
    }
    __khashtable_iterator operator++(int) noexcept
    {
        __khashtable_iterator tmp = *this;
        ++*this;
        return tmp;
    }
    friend bool operator==(const __khashtable_iterator& a, const __khashtable_iterator& b) noexcept
    {
        return a.cur == b.cur;
    }
    explicit operator bool() const noexcept
    {
        return cur != nullptr;
    }
};

template <class V>
struct __khashtable_const_iterator
{
    using node = __khashtable_node<V>;
    using iterator_category = std::forward_iterator_tag;
    using value_type = V;
    using difference_type = ptrdiff_t;
    using pointer = const V*;
    using reference = const V&;

    const node* cur = nullptr;

    __khashtable_const_iterator() noexcept = default;
    explicit __khashtable_const_iterator(const node* n) noexcept
        : cur(n)
    {
    }
    __khashtable_const_iterator(const __khashtable_iterator<V>& it) noexcept
        : cur(it.cur)
    {
    }

    reference operator*() const noexcept
    {
        return cur->val;
    }
    pointer operator->() const noexcept
    {
        return &cur->val;
    }
    __khashtable_const_iterator& operator++() noexcept
    {
        cur = NHashTablePrivate::NextNode(const_cast<node*>(cur));
        return *this;
    }
    __khashtable_const_iterator operator++(int) noexcept
    {
        __khashtable_const_iterator tmp = *this;
        ++*this;
        return tmp;
    }
    friend bool operator==(const __khashtable_const_iterator& a, const __khashtable_const_iterator& b) noexcept
    {
        return a.cur == b.cur;
    }
    explicit operator bool() const noexcept
    {
        return cur != nullptr;
    }
};

// The bucket array: Data points at bucket 0 of an allocation laid out as described at
// the top of this file (or at the static empty array).
template <class TNode, class Alloc>
class _khashtable_buckets
{
    using TSlotAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<TNode*>;
    using TSlotTraits = std::allocator_traits<TSlotAlloc>;

public:
    _khashtable_buckets() noexcept
        : Data(reinterpret_cast<TNode**>(&_khashtable_empty_data[1]))
        , Divisor(NPrivate::EMPTY_TABLE_DIVISOR)
    {
    }

    bool IsStatic() const noexcept
    {
        return Data == reinterpret_cast<TNode* const*>(&_khashtable_empty_data[1]);
    }

    uint32_t size() const noexcept
    {
        return Divisor.Divisor;
    }

    // The capacity of the allocation in slots, from slot -1.
    size_t Capacity() const noexcept
    {
        return reinterpret_cast<uintptr_t>(Data[-1]);
    }

    // A fresh array of d.Divisor empty buckets with the end marker set.
    static _khashtable_buckets Allocate(NPrivate::TReciprocalDivisor d, const Alloc& a)
    {
        K_ASSERT(d.Divisor >= 7);
        TSlotAlloc sa(a);
        const size_t cap = size_t(d.Divisor) + 2;
        TNode** raw = TSlotTraits::allocate(sa, cap);
        raw[0] = reinterpret_cast<TNode*>(uintptr_t(cap));
        for (size_t i = 1; i <= d.Divisor; ++i) {
            raw[i] = nullptr;
        }
        raw[cap - 1] = reinterpret_cast<TNode*>(uintptr_t(1));
        _khashtable_buckets b;
        b.Data = raw + 1;
        b.Divisor = d;
        return b;
    }

    // Frees a dynamic array; the static one stays.
    void Free(const Alloc& a) noexcept
    {
        if (!IsStatic()) {
            TSlotAlloc sa(a);
            TSlotTraits::deallocate(sa, Data - 1, Capacity());
        }
        *this = _khashtable_buckets();
    }

    void swap(_khashtable_buckets& other) noexcept
    {
        std::swap(Data, other.Data);
        std::swap(Divisor, other.Divisor);
    }

    TNode** Data;
    NPrivate::TReciprocalDivisor Divisor;
};

// The chained table behind THashMap and THashSet. Keys are unique. ExtractKey gives the
// key of a stored value.
template <class Value, class Key, class HashFcn, class ExtractKey, class EqualKey, class Alloc>
class THashTable
{
public:
    using key_type = Key;
    using value_type = Value;
    using hasher = HashFcn;
    using key_equal = EqualKey;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using pointer = value_type*;
    using const_pointer = const value_type*;
    using reference = value_type&;
    using const_reference = const value_type&;
    using allocator_type = Alloc;

    using node = __khashtable_node<Value>;
    using iterator = __khashtable_iterator<Value>;
    using const_iterator = __khashtable_const_iterator<Value>;
    // A remembered bucket slot, from find_i(), for emplace_direct().
    using insert_ctx = node**;

private:
    using TNodeAlloc = typename std::allocator_traits<Alloc>::template rebind_alloc<node>;
    using TNodeTraits = std::allocator_traits<TNodeAlloc>;
    using TBuckets = _khashtable_buckets<node, TNodeAlloc>;

public:
    THashTable() noexcept(std::is_nothrow_default_constructible_v<HashFcn>&& std::is_nothrow_default_constructible_v<EqualKey>) = default;

    // Room for n elements at once (n > 0); no allocation for n == 0.
    explicit THashTable(size_type n, const HashFcn& hf = HashFcn(), const EqualKey& eql = EqualKey(), const Alloc& a = Alloc())
        : hash_(hf)
        , equals_(eql)
        , alloc_(a)
    {
        if (n > 0) {
            buckets_ = TBuckets::Allocate(HashBucketCountExt(n), alloc_);
        }
    }

    THashTable(const THashTable& ht)
        : hash_(ht.hash_)
        , get_key_(ht.get_key_)
        , equals_(ht.equals_)
        , alloc_(TNodeTraits::select_on_container_copy_construction(ht.alloc_))
    {
        copy_from(ht);
    }

    THashTable(THashTable&& ht) noexcept
        : hash_(ht.hash_)
        , get_key_(ht.get_key_)
        , equals_(ht.equals_)
        , alloc_(std::move(ht.alloc_))
    {
        buckets_.swap(ht.buckets_);
        std::swap(num_elements_, ht.num_elements_);
    }

    THashTable& operator=(const THashTable& ht)
    {
        if (&ht != this) {
            basic_clear();
            hash_ = ht.hash_;
            get_key_ = ht.get_key_;
            equals_ = ht.equals_;
            copy_from(ht);
        }
        return *this;
    }

    THashTable& operator=(THashTable&& ht) noexcept
    {
        THashTable(std::move(ht)).swap(*this);
        return *this;
    }

    ~THashTable()
    {
        basic_clear();
        buckets_.Free(alloc_);
    }

    void swap(THashTable& ht) noexcept
    {
        using std::swap;
        swap(hash_, ht.hash_);
        swap(get_key_, ht.get_key_);
        swap(equals_, ht.equals_);
        swap(alloc_, ht.alloc_);
        buckets_.swap(ht.buckets_);
        swap(num_elements_, ht.num_elements_);
    }

    size_type size() const noexcept
    {
        return num_elements_;
    }
    bool empty() const noexcept
    {
        return num_elements_ == 0;
    }
    size_type bucket_count() const noexcept
    {
        return buckets_.size();
    }
    // Elements in bucket n (walks the chain).
    size_type bucket_size(size_type n) const noexcept
    {
        size_type r = 0;
        for (const node* cur = buckets_.Data[n]; cur && !NHashTablePrivate::IsTagged(cur); cur = cur->next) {
            ++r;
        }
        return r;
    }

    hasher hash_function() const
    {
        return hash_;
    }
    key_equal key_eq() const
    {
        return equals_;
    }
    allocator_type get_allocator() const
    {
        return Alloc(alloc_);
    }

    iterator begin() noexcept
    {
        return iterator(NHashTablePrivate::FirstFrom(buckets_.Data));
    }
    iterator end() noexcept
    {
        return iterator();
    }
    const_iterator begin() const noexcept
    {
        return const_iterator(NHashTablePrivate::FirstFrom(buckets_.Data));
    }
    const_iterator end() const noexcept
    {
        return const_iterator();
    }
    const_iterator cbegin() const noexcept
    {
        return begin();
    }
    const_iterator cend() const noexcept
    {
        return end();
    }

    // Bucket of a key: the hash reduced modulo the bucket count without a division.
    template <class OtherKey>
    size_type bkt_num_key(const OtherKey& key) const
    {
        const uint32_t b = buckets_.Divisor.Remainder(static_cast<uint64_t>(hash_(key)));
        K_ASSERT(b < buckets_.size());
        return b;
    }

    size_type bkt_num(const value_type& v) const
    {
        return bkt_num_key(get_key_(v));
    }

    // Grows the bucket array so that n elements fit with at most one per bucket.
    // Returns whether the table was rebuilt (iterators stay valid; slots do not).
    bool reserve(size_type n)
    {
        const size_type old = buckets_.size();
        if (old >= n + 1 || (old != 1 && old >= n)) {
            return false;
        }
        const NPrivate::TReciprocalDivisor d = HashBucketCountExt(n + 1, buckets_.Divisor.Hint + 1);
        if (d.Divisor <= old) {
            return false;
        }
        TBuckets fresh = TBuckets::Allocate(d, alloc_);
        size_type moved = 0;
        size_type bucket = 0;
        try {
            for (; bucket < old; ++bucket) {
                while (node* first = buckets_.Data[bucket]) {
                    const size_type nb = fresh.Divisor.Remainder(static_cast<uint64_t>(hash_(get_key_(first->val))));
                    K_ASSERT(nb < fresh.size());
                    buckets_.Data[bucket] = NHashTablePrivate::IsTagged(first->next) ? nullptr : first->next;
                    first->next = fresh.Data[nb] ? fresh.Data[nb] : NHashTablePrivate::Tag(fresh.Data + nb + 1);
                    fresh.Data[nb] = first;
                    ++moved;
                }
            }
        } catch (...) {
            // A throwing hash leaves nodes in both arrays: drop the moved ones so that
            // the table stays consistent, and report the error.
            for (size_type i = 0; i < fresh.size(); ++i) {
                delete_chain(fresh.Data[i]);
            }
            fresh.Free(alloc_);
            num_elements_ -= moved;
            throw;
        }
        buckets_.swap(fresh);
        fresh.Free(alloc_);
        return true;
    }

    template <class OtherKey>
    iterator find(const OtherKey& key)
    {
        return iterator(find_node(key));
    }

    template <class OtherKey>
    const_iterator find(const OtherKey& key) const
    {
        return const_iterator(find_node(key));
    }

    // find() that also remembers the key's bucket slot in ins, for emplace_direct().
    template <class OtherKey>
    iterator find_i(const OtherKey& key, insert_ctx& ins)
    {
        const size_type n = bkt_num_key(key);
        ins = buckets_.Data + n;
        return iterator(find_in_chain(buckets_.Data[n], key));
    }

    template <class OtherKey>
    bool contains(const OtherKey& key) const
    {
        return find_node(key) != nullptr;
    }

    template <class OtherKey>
    size_type count(const OtherKey& key) const
    {
        return contains(key) ? 1 : 0;
    }

    template <class OtherKey>
    std::pair<iterator, iterator> equal_range(const OtherKey& key)
    {
        iterator it = find(key);
        if (it == end()) {
            return {it, it};
        }
        iterator last = it;
        return {it, ++last};
    }

    template <class OtherKey>
    std::pair<const_iterator, const_iterator> equal_range(const OtherKey& key) const
    {
        const_iterator it = find(key);
        if (it == end()) {
            return {it, it};
        }
        const_iterator last = it;
        return {it, ++last};
    }

    template <class TArg>
    std::pair<iterator, bool> insert_unique(TArg&& v)
    {
        reserve(num_elements_ + 1);
        return insert_unique_noresize(std::forward<TArg>(v));
    }

    // Inserts v unless its key is present; no growth.
    template <class TArg>
    std::pair<iterator, bool> insert_unique_noresize(TArg&& v)
    {
        const size_type n = bkt_num(v);
        if (node* found = find_in_chain(buckets_.Data[n], get_key_(v))) {
            return {iterator(found), false};
        }
        node* tmp = new_node(std::forward<TArg>(v));
        link_at(buckets_.Data + n, tmp);
        return {iterator(tmp), true};
    }

    // Builds the value first, then inserts it unless its key is present.
    template <class... Args>
    std::pair<iterator, bool> emplace_unique(Args&&... args)
    {
        reserve(num_elements_ + 1);
        node* tmp = new_node(std::forward<Args>(args)...);
        const size_type n = bkt_num(tmp->val);
        if (node* found = find_in_chain(buckets_.Data[n], get_key_(tmp->val))) {
            delete_node(tmp);
            return {iterator(found), false};
        }
        link_at(buckets_.Data + n, tmp);
        return {iterator(tmp), true};
    }

    // Links a new element at the slot that find_i() remembered (looked up again when
    // the table grows first). The key must be absent.
    template <class... Args>
    iterator emplace_direct(insert_ctx ins, Args&&... args)
    {
        const bool rebuilt = reserve(num_elements_ + 1);
        node* tmp = new_node(std::forward<Args>(args)...);
        if (rebuilt) {
            ins = buckets_.Data + bkt_num(tmp->val);
        }
        link_at(ins, tmp);
        return iterator(tmp);
    }

    template <class InputIt>
    void insert_unique(InputIt first, InputIt last)
    {
        for (; first != last; ++first) {
            insert_unique(*first);
        }
    }

    template <class OtherKey>
    size_type erase(const OtherKey& key)
    {
        const size_type n = bkt_num_key(key);
        node* first = buckets_.Data[n];
        if (!first) {
            return 0;
        }
        if (equals_(get_key_(first->val), key)) {
            buckets_.Data[n] = NHashTablePrivate::IsTagged(first->next) ? nullptr : first->next;
            delete_node(first);
            --num_elements_;
            return 1;
        }
        for (node* prev = first; !NHashTablePrivate::IsTagged(prev->next); prev = prev->next) {
            node* cur = prev->next;
            if (equals_(get_key_(cur->val), key)) {
                prev->next = cur->next;
                delete_node(cur);
                --num_elements_;
                return 1;
            }
        }
        return 0;
    }

    void erase(const const_iterator& it)
    {
        node* p = const_cast<node*>(it.cur);
        if (!p) {
            return;
        }
        const size_type n = bkt_num(p->val);
        node* cur = buckets_.Data[n];
        if (cur == p) {
            buckets_.Data[n] = NHashTablePrivate::IsTagged(p->next) ? nullptr : p->next;
        } else {
            while (cur->next != p) {
                cur = cur->next;
            }
            cur->next = p->next;
        }
        delete_node(p);
        --num_elements_;
    }

    void erase(const_iterator first, const_iterator last)
    {
        while (first != last) {
            erase(first++);
        }
    }

    void erase(const iterator& it)
    {
        erase(const_iterator(it));
    }

    void erase(iterator first, iterator last)
    {
        erase(const_iterator(first), const_iterator(last));
    }

    // Removes every element; a table that held elements may shrink its bucket count
    // in place (the allocation stays).
    void clear()
    {
        if (!num_elements_) {
            return;
        }
        const size_type k = num_elements_;
        basic_clear();
        const size_type old = buckets_.size();
        const size_type n = (2 * k + old) / 3;
        if (n < old) {
            const NPrivate::TReciprocalDivisor d = HashBucketCountExt(n);
            if (d.Divisor < old) {
                K_ASSERT(d.Divisor >= 7);
                buckets_.Divisor = d;
            }
        }
    }

    // Removes every element and keeps the bucket count.
    void basic_clear() noexcept
    {
        if (!num_elements_) {
            return;
        }
        for (size_type i = 0; i < buckets_.size(); ++i) {
            delete_chain(buckets_.Data[i]);
        }
        num_elements_ = 0;
    }

    bool operator==(const THashTable& other) const
    {
        if (size() != other.size()) {
            return false;
        }
        for (const auto& v : *this) {
            auto it = other.find(get_key_(v));
            if (it == other.end() || !(*it == v)) {
                return false;
            }
        }
        return true;
    }

private:
    template <class OtherKey>
    node* find_in_chain(node* cur, const OtherKey& key) const
    {
        for (; cur && !NHashTablePrivate::IsTagged(cur); cur = cur->next) {
            if (equals_(get_key_(cur->val), key)) {
                return cur;
            }
        }
        return nullptr;
    }

    template <class OtherKey>
    node* find_node(const OtherKey& key) const
    {
        return find_in_chain(buckets_.Data[bkt_num_key(key)], key);
    }

    // Links n at the head of the bucket at slot.
    void link_at(node** slot, node* n) noexcept
    {
        K_ASSERT(static_cast<size_t>(slot - buckets_.Data) < buckets_.Capacity());
        n->next = *slot ? *slot : NHashTablePrivate::Tag(slot + 1);
        *slot = n;
        ++num_elements_;
    }

    template <class... Args>
    node* new_node(Args&&... args)
    {
        node* n = TNodeTraits::allocate(alloc_, 1);
        K_ASSERT(!(reinterpret_cast<uintptr_t>(n) & 1));
        n->next = reinterpret_cast<node*>(uintptr_t(1));
        try {
            TNodeTraits::construct(alloc_, &n->val, std::forward<Args>(args)...);
        } catch (...) {
            TNodeTraits::deallocate(alloc_, n, 1);
            throw;
        }
        return n;
    }

    void delete_node(node* n) noexcept
    {
        TNodeTraits::destroy(alloc_, &n->val);
        TNodeTraits::deallocate(alloc_, n, 1);
    }

    // Deletes the chain at *slot and nulls the slot.
    void delete_chain(node*& head) noexcept
    {
        node* cur = head;
        while (cur && !NHashTablePrivate::IsTagged(cur)) {
            node* next = cur->next;
            delete_node(cur);
            cur = next;
        }
        head = nullptr;
    }

    // Copies the elements of ht into this table, which holds none; bucket by bucket,
    // each chain in its order.
    void copy_from(const THashTable& ht)
    {
        if (ht.num_elements_ == 0) {
            buckets_.Free(alloc_);
            return;
        }
        if (buckets_.IsStatic() || size_t(ht.buckets_.size()) + 2 > buckets_.Capacity()) {
            TBuckets fresh = TBuckets::Allocate(ht.buckets_.Divisor, alloc_);
            buckets_.swap(fresh);
            fresh.Free(alloc_);
        } else {
            // The allocation is large enough: its slots beyond the source's count are
            // null and the end marker further back still ends the walk.
            buckets_.Divisor = ht.buckets_.Divisor;
        }
        try {
            for (size_type i = 0; i < ht.buckets_.size(); ++i) {
                node** tail = buckets_.Data + i;
                for (const node* cur = ht.buckets_.Data[i]; cur && !NHashTablePrivate::IsTagged(cur); cur = cur->next) {
                    node* copy = new_node(cur->val);
                    copy->next = NHashTablePrivate::Tag(buckets_.Data + i + 1);
                    *tail = copy;
                    tail = &copy->next;
                    ++num_elements_;
                }
            }
        } catch (...) {
            basic_clear();
            throw;
        }
    }

    [[no_unique_address]] HashFcn hash_{};
    [[no_unique_address]] ExtractKey get_key_{};
    [[no_unique_address]] EqualKey equals_{};
    [[no_unique_address]] TNodeAlloc alloc_{};
    TBuckets buckets_;
    size_type num_elements_ = 0;
};

// Unique keys with mapped values; value_type is std::pair<const Key, T>.
template <class Key, class T, class HashFcn = THash<Key>, class EqualKey = TEqualTo<Key>, class Alloc = std::allocator<T>>
class THashMap
{
    using TRep = THashTable<std::pair<const Key, T>, Key, HashFcn, NHashTablePrivate::TSelect1st, EqualKey, Alloc>;

public:
    using key_type = Key;
    using mapped_type = T;
    using value_type = typename TRep::value_type;
    using hasher = HashFcn;
    using key_equal = EqualKey;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using pointer = value_type*;
    using const_pointer = const value_type*;
    using reference = value_type&;
    using const_reference = const value_type&;
    using allocator_type = Alloc;
    using iterator = typename TRep::iterator;
    using const_iterator = typename TRep::const_iterator;
    using insert_ctx = typename TRep::insert_ctx;

    THashMap() = default;

    explicit THashMap(size_type n, const HashFcn& hf = HashFcn(), const EqualKey& eql = EqualKey())
        : rep_(n, hf, eql)
    {
    }

    template <class InputIt>
    THashMap(InputIt first, InputIt last, size_type n = 0)
        : rep_(n)
    {
        rep_.insert_unique(first, last);
    }

    THashMap(std::initializer_list<value_type> list)
        : rep_(list.size())
    {
        rep_.insert_unique(list.begin(), list.end());
    }

    size_type size() const noexcept
    {
        return rep_.size();
    }
    bool empty() const noexcept
    {
        return rep_.empty();
    }
    size_type bucket_count() const noexcept
    {
        return rep_.bucket_count();
    }
    size_type bucket_size(size_type n) const noexcept
    {
        return rep_.bucket_size(n);
    }
    hasher hash_function() const
    {
        return rep_.hash_function();
    }
    key_equal key_eq() const
    {
        return rep_.key_eq();
    }

    iterator begin() noexcept
    {
        return rep_.begin();
    }
    iterator end() noexcept
    {
        return rep_.end();
    }
    const_iterator begin() const noexcept
    {
        return rep_.begin();
    }
    const_iterator end() const noexcept
    {
        return rep_.end();
    }
    const_iterator cbegin() const noexcept
    {
        return rep_.begin();
    }
    const_iterator cend() const noexcept
    {
        return rep_.end();
    }

    void swap(THashMap& other) noexcept
    {
        rep_.swap(other.rep_);
    }

    std::pair<iterator, bool> insert(const value_type& v)
    {
        return rep_.insert_unique(v);
    }
    std::pair<iterator, bool> insert(value_type&& v)
    {
        return rep_.insert_unique(std::move(v));
    }
    template <class InputIt>
    void insert(InputIt first, InputIt last)
    {
        rep_.insert_unique(first, last);
    }
    std::pair<iterator, bool> insert_noresize(const value_type& v)
    {
        return rep_.insert_unique_noresize(v);
    }

    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args)
    {
        return rep_.emplace_unique(std::forward<Args>(args)...);
    }

    // Sets the value of k, inserting it when absent.
    template <class TKey, class TValue>
    std::pair<iterator, bool> insert_or_assign(TKey&& k, TValue&& v)
    {
        insert_ctx ctx = nullptr;
        iterator it = rep_.find_i(k, ctx);
        if (it != end()) {
            it->second = std::forward<TValue>(v);
            return {it, false};
        }
        return {rep_.emplace_direct(ctx, std::forward<TKey>(k), std::forward<TValue>(v)), true};
    }

    template <class OtherKey>
    iterator find(const OtherKey& key)
    {
        return rep_.find(key);
    }
    template <class OtherKey>
    const_iterator find(const OtherKey& key) const
    {
        return rep_.find(key);
    }
    template <class OtherKey>
    iterator find(const OtherKey& key, insert_ctx& ctx)
    {
        return rep_.find_i(key, ctx);
    }

    template <class OtherKey>
    bool contains(const OtherKey& key) const
    {
        return rep_.contains(key);
    }
    template <class OtherKey>
    size_type count(const OtherKey& key) const
    {
        return rep_.count(key);
    }
    template <class OtherKey>
    std::pair<iterator, iterator> equal_range(const OtherKey& key)
    {
        return rep_.equal_range(key);
    }
    template <class OtherKey>
    std::pair<const_iterator, const_iterator> equal_range(const OtherKey& key) const
    {
        return rep_.equal_range(key);
    }

    // Pointer to the value of key, or null.
    template <class OtherKey>
    T* FindPtr(const OtherKey& key)
    {
        return MapFindPtr(*this, key);
    }
    template <class OtherKey>
    const T* FindPtr(const OtherKey& key) const
    {
        return MapFindPtr(*this, key);
    }

    // The value of key; inserted with a default value when absent.
    template <class TheKey>
    T& operator[](const TheKey& key)
    {
        insert_ctx ctx = nullptr;
        iterator it = rep_.find_i(key, ctx);
        if (it != end()) {
            return it->second;
        }
        return rep_.emplace_direct(ctx, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple())->second;
    }

    T& operator[](key_type&& key)
    {
        insert_ctx ctx = nullptr;
        iterator it = rep_.find_i(key, ctx);
        if (it != end()) {
            return it->second;
        }
        return rep_.emplace_direct(ctx, std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple())->second;
    }

    // The value of key; std::out_of_range when absent.
    template <class OtherKey>
    T& at(const OtherKey& key)
    {
        if (T* v = FindPtr(key)) {
            return *v;
        }
        throw std::out_of_range("THashMap::at: key not found");
    }
    template <class OtherKey>
    const T& at(const OtherKey& key) const
    {
        if (const T* v = FindPtr(key)) {
            return *v;
        }
        throw std::out_of_range("THashMap::at: key not found");
    }

    template <class OtherKey>
    size_type erase(const OtherKey& key)
    {
        return rep_.erase(key);
    }
    void erase(iterator it)
    {
        rep_.erase(it);
    }
    void erase(iterator first, iterator last)
    {
        rep_.erase(first, last);
    }
    void clear()
    {
        rep_.clear();
    }
    void basic_clear() noexcept
    {
        rep_.basic_clear();
    }
    bool reserve(size_type n)
    {
        return rep_.reserve(n);
    }

    friend bool operator==(const THashMap& a, const THashMap& b)
    {
        return a.rep_ == b.rep_;
    }

private:
    TRep rep_;
};

// Unique keys.
template <class Value, class HashFcn = THash<Value>, class EqualKey = TEqualTo<Value>, class Alloc = std::allocator<Value>>
class THashSet
{
    using TRep = THashTable<Value, Value, HashFcn, NHashTablePrivate::TIdentity, EqualKey, Alloc>;

public:
    using key_type = Value;
    using value_type = Value;
    using hasher = HashFcn;
    using key_equal = EqualKey;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using pointer = const value_type*;
    using const_pointer = const value_type*;
    using reference = const value_type&;
    using const_reference = const value_type&;
    using allocator_type = Alloc;
    // Elements are keys: they are never modified in place.
    using iterator = typename TRep::const_iterator;
    using const_iterator = typename TRep::const_iterator;
    using insert_ctx = typename TRep::insert_ctx;

    THashSet() = default;

    explicit THashSet(size_type n, const HashFcn& hf = HashFcn(), const EqualKey& eql = EqualKey())
        : rep_(n, hf, eql)
    {
    }

    template <class InputIt>
    THashSet(InputIt first, InputIt last, size_type n = 0)
        : rep_(n)
    {
        rep_.insert_unique(first, last);
    }

    THashSet(std::initializer_list<value_type> list)
        : rep_(list.size())
    {
        rep_.insert_unique(list.begin(), list.end());
    }

    size_type size() const noexcept
    {
        return rep_.size();
    }
    bool empty() const noexcept
    {
        return rep_.empty();
    }
    size_type bucket_count() const noexcept
    {
        return rep_.bucket_count();
    }
    size_type bucket_size(size_type n) const noexcept
    {
        return rep_.bucket_size(n);
    }
    hasher hash_function() const
    {
        return rep_.hash_function();
    }
    key_equal key_eq() const
    {
        return rep_.key_eq();
    }

    const_iterator begin() const noexcept
    {
        return rep_.begin();
    }
    const_iterator end() const noexcept
    {
        return rep_.end();
    }
    const_iterator cbegin() const noexcept
    {
        return rep_.begin();
    }
    const_iterator cend() const noexcept
    {
        return rep_.end();
    }

    void swap(THashSet& other) noexcept
    {
        rep_.swap(other.rep_);
    }

    std::pair<iterator, bool> insert(const value_type& v)
    {
        return rep_.insert_unique(v);
    }
    std::pair<iterator, bool> insert(value_type&& v)
    {
        return rep_.insert_unique(std::move(v));
    }
    template <class InputIt>
    void insert(InputIt first, InputIt last)
    {
        rep_.insert_unique(first, last);
    }
    std::pair<iterator, bool> insert_noresize(const value_type& v)
    {
        return rep_.insert_unique_noresize(v);
    }
    template <class... Args>
    std::pair<iterator, bool> emplace(Args&&... args)
    {
        return rep_.emplace_unique(std::forward<Args>(args)...);
    }

    template <class OtherKey>
    const_iterator find(const OtherKey& key) const
    {
        return rep_.find(key);
    }
    template <class OtherKey>
    bool contains(const OtherKey& key) const
    {
        return rep_.contains(key);
    }
    template <class OtherKey>
    size_type count(const OtherKey& key) const
    {
        return rep_.count(key);
    }
    template <class OtherKey>
    std::pair<const_iterator, const_iterator> equal_range(const OtherKey& key) const
    {
        return rep_.equal_range(key);
    }

    template <class OtherKey>
    size_type erase(const OtherKey& key)
    {
        return rep_.erase(key);
    }
    void erase(const_iterator it)
    {
        rep_.erase(it);
    }
    void erase(const_iterator first, const_iterator last)
    {
        rep_.erase(first, last);
    }
    void clear()
    {
        rep_.clear();
    }
    void basic_clear() noexcept
    {
        rep_.basic_clear();
    }
    bool reserve(size_type n)
    {
        return rep_.reserve(n);
    }

    friend bool operator==(const THashSet& a, const THashSet& b)
    {
        return a.rep_ == b.rep_;
    }

private:
    TRep rep_;
};
