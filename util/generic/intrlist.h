/*
 * Keeps elements in rings or chains by rewriting pointers stored inside the elements. In the
 * doubly-linked list, pushes, pops and moves between lists come down to LinkBefore, LinkAfter and
 * Unlink on the item, and the sentinel End_ closes the ring, so an empty list needs no special
 * case. The list keeps no count and does not own its elements; the auto-deleting variant adds
 * ownership by shadowing Clear and running it in its own destructor. The singly-linked list has no
 * back link, so its items cannot unlink themselves.
 */
#pragma once

// Intrusive lists: the links live in the elements (a TIntrusiveListItem base), so linking
// and unlinking never allocate.
//
//   TIntrusiveList<T>     circular doubly-linked list; the list's own item is the sentinel.
//   TIntrusiveListWithAutoDelete<T, D>  the same, deleting (with D) every element still
//                         linked when the list is destroyed or cleared.
//   TIntrusiveSList<T>    singly-linked list through TIntrusiveSListItem, a pointer to the first.
//
// An unlinked item points to itself both ways; linking an item first unlinks it from any
// list it is in, and destroying an item unlinks it. No locking: one thread at a time.

#include <util/system/kassert.h>

#include <cstddef>
#include <iterator>
#include <utility>

struct TIntrusiveListDefaultTag
{
};

// Tag separates otherwise equal bases: a T deriving from two items with different Tags can sit in
// two lists at once.
template <class T, class Tag = TIntrusiveListDefaultTag>
class TIntrusiveListItem
{
    using TListItem = TIntrusiveListItem<T, Tag>;

public:
    TIntrusiveListItem() noexcept = default;

    // Links are never copied: the copy starts unlinked.
    TIntrusiveListItem(const TIntrusiveListItem&) noexcept
        : TIntrusiveListItem()
    {
    }

    // Assignment keeps this item's own links, so a linked element stays at its place in the list.
    TIntrusiveListItem& operator=(const TIntrusiveListItem&) noexcept
    {
        return *this;
    }

    ~TIntrusiveListItem()
    {
        Unlink();
    }

    bool Empty() const noexcept
    {
        return Prev_ == this && Next_ == this;
    }

    void Unlink() noexcept
    {
        if (Empty()) {
            return;
        }
        // The neighbours are joined while Prev_ and Next_ still name them; SetEnd then makes a
        // second Unlink a no-op.
        Prev_->Next_ = Next_;
        Next_->Prev_ = Prev_;
        SetEnd();
    }

    // Links this item right after `item`.
    void LinkAfter(TListItem* item) noexcept
    {
        Unlink();
        // item->Next_ is overwritten last because the lines before it still need the old
        // successor. On a lone sentinel that successor is the sentinel itself, and the result is a
        // ring of two.
        Next_ = item->Next_;
        Prev_ = item;
        item->Next_->Prev_ = this;
        item->Next_ = this;
    }

    // Links this item right before `item`.
    void LinkBefore(TListItem* item) noexcept
    {
        Unlink();
        Prev_ = item->Prev_;
        Next_ = item;
        item->Prev_->Next_ = this;
        item->Prev_ = this;
    }

    TListItem* Prev() noexcept
    {
        return Prev_;
    }

    const TListItem* Prev() const noexcept
    {
        return Prev_;
    }

    TListItem* Next() noexcept
    {
        return Next_;
    }

    const TListItem* Next() const noexcept
    {
        return Next_;
    }

    // The downcast holds only for an item that is the base of a T; the sentinel End_ is a bare
    // item and must not reach it.
    T* Node() noexcept
    {
        return static_cast<T*>(this);
    }

    const T* Node() const noexcept
    {
        return static_cast<const T*>(this);
    }

private:
    void SetEnd() noexcept
    {
        Prev_ = this;
        Next_ = this;
    }

    TListItem* Prev_ = this;
    TListItem* Next_ = this;
};

template <class T, class Tag = TIntrusiveListDefaultTag>
class TIntrusiveList
{
    using TListItem = TIntrusiveListItem<T, Tag>;

    // Stepping past the last element lands on the sentinel, which is what end() holds, and
    // decrementing end() gives the last element. An unlinked item points to itself, so an iterator
    // must be advanced before its element is unlinked.
    template <class TItem, class TNode>
    class TIteratorBase
    {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = TNode;
        using difference_type = std::ptrdiff_t;
        using pointer = TNode*;
        using reference = TNode&;

        TIteratorBase() noexcept = default;

        explicit TIteratorBase(TItem* item) noexcept
            : Item_(item)
        {
        }

        TItem* Item() const noexcept
        {
            return Item_;
        }

        TNode& operator*() const noexcept
        {
            return *Item_->Node();
        }

        TNode* operator->() const noexcept
        {
            return Item_->Node();
        }

        TIteratorBase& operator++() noexcept
        {
            Item_ = Item_->Next();
            return *this;
        }

        TIteratorBase operator++(int) noexcept
        {
            TIteratorBase ret(*this);
            ++*this;
            return ret;
        }

        TIteratorBase& operator--() noexcept
        {
            Item_ = Item_->Prev();
            return *this;
        }

        TIteratorBase operator--(int) noexcept
        {
            TIteratorBase ret(*this);
            --*this;
            return ret;
        }

        friend bool operator==(const TIteratorBase& a, const TIteratorBase& b) noexcept
        {
            return a.Item_ == b.Item_;
        }

    private:
        TItem* Item_ = nullptr;
    };

public:
    using iterator = TIteratorBase<TListItem, T>;
    using const_iterator = TIteratorBase<const TListItem, const T>;

    TIntrusiveList() noexcept = default;

    // The end elements store the sentinel's address, so the pointers cannot simply be copied; Swap
    // relinks the elements one by one, in O(n).
    TIntrusiveList(TIntrusiveList&& right) noexcept
    {
        Swap(right);
    }

    TIntrusiveList(const TIntrusiveList&) = delete;
    TIntrusiveList& operator=(const TIntrusiveList&) = delete;

    TIntrusiveList& operator=(TIntrusiveList&& rhs) noexcept
    {
        Swap(rhs);
        return *this;
    }

    // Unlinks (does not delete) the elements still linked.
    ~TIntrusiveList()
    {
        // End_'s own destructor would take out only the sentinel and leave the elements ringed to
        // each other.
        Clear();
    }

    void Swap(TIntrusiveList& right) noexcept
    {
        // With this = {1} and right = {2}: temp takes 2, right takes 1, then this takes 2.
        TIntrusiveList temp;
        temp.Append(right);
        right.Append(*this);
        Append(temp);
    }

    bool Empty() const noexcept
    {
        return End_.Empty();
    }

    // O(n).
    size_t Size() const noexcept
    {
        size_t n = 0;
        for (const TListItem* i = End_.Next(); i != &End_; i = i->Next()) {
            ++n;
        }
        return n;
    }

    void Remove(TListItem* item) noexcept
    {
        // Membership is not checked: item leaves whichever list with this Tag it is in.
        item->Unlink();
    }

    // Unlinks every element.
    void Clear() noexcept
    {
        while (!Empty()) {
            End_.Next()->Unlink();
        }
    }

    // Moves all elements of `list` to the back of this list.
    void Append(TIntrusiveList& list) noexcept
    {
        // PushBack unlinks the front element from list, so each round shortens it and the order is
        // kept. Needs a list other than this one, because the loop ends only when list runs empty.
        while (!list.Empty()) {
            PushBack(list.Front());
        }
    }

    void PushBack(TListItem* item) noexcept
    {
        item->LinkBefore(&End_);
    }

    void PushFront(TListItem* item) noexcept
    {
        item->LinkAfter(&End_);
    }

    T* Back() noexcept
    {
        K_ASSERT(!Empty());
        return End_.Prev()->Node();
    }

    const T* Back() const noexcept
    {
        K_ASSERT(!Empty());
        return End_.Prev()->Node();
    }

    T* Front() noexcept
    {
        K_ASSERT(!Empty());
        return End_.Next()->Node();
    }

    const T* Front() const noexcept
    {
        K_ASSERT(!Empty());
        return End_.Next()->Node();
    }

    T* PopBack() noexcept
    {
        // On an empty list this is End_ itself, which is no T, hence the check before the cast.
        // The caller gets the element unlinked, so an auto-deleting list will no longer delete it.
        TListItem* item = End_.Prev();
        K_ASSERT(item != &End_);
        item->Unlink();
        return item->Node();
    }

    T* PopFront() noexcept
    {
        TListItem* item = End_.Next();
        K_ASSERT(item != &End_);
        item->Unlink();
        return item->Node();
    }

    iterator begin() noexcept
    {
        return iterator(End_.Next());
    }

    iterator end() noexcept
    {
        return iterator(&End_);
    }

    const_iterator begin() const noexcept
    {
        return const_iterator(End_.Next());
    }

    const_iterator end() const noexcept
    {
        return const_iterator(&End_);
    }

    // Calls f(T*) for every element; f may unlink (or delete) the element it is given.
    template <class F>
    void ForEach(F&& f)
    {
        TListItem* i = End_.Next();
        while (i != &End_) {
            // Read before f runs, because f may free i. f must leave next linked, since the loop
            // goes on from it.
            TListItem* next = i->Next();
            f(i->Node());
            i = next;
        }
    }

private:
    TListItem End_;
};

// Clear is not virtual: called through a TIntrusiveList reference it only unlinks. D needs a
// static Destroy that accepts a T*.
template <class T, class D, class Tag = TIntrusiveListDefaultTag>
class TIntrusiveListWithAutoDelete : public TIntrusiveList<T, Tag>
{
public:
    TIntrusiveListWithAutoDelete() noexcept = default;

    TIntrusiveListWithAutoDelete(TIntrusiveListWithAutoDelete&& right) noexcept
        : TIntrusiveList<T, Tag>(std::move(right))
    {
    }

    TIntrusiveListWithAutoDelete& operator=(TIntrusiveListWithAutoDelete&& rhs) noexcept
    {
        // The base swaps, so the elements held before are not deleted here; they pass to rhs and
        // go when it is cleared or destroyed.
        TIntrusiveList<T, Tag>::operator=(std::move(rhs));
        return *this;
    }

    ~TIntrusiveListWithAutoDelete()
    {
        // Must run here: the base destructor calls its own Clear, which unlinks without deleting.
        Clear();
    }

    // Deletes every element still linked.
    void Clear() noexcept
    {
        this->ForEach([](T* item) {
            item->Unlink();
            D::Destroy(item);
        });
    }
};

template <class T, class Tag = TIntrusiveListDefaultTag>
class TIntrusiveSListItem
{
public:
    // Null marks the last element as well as a fresh item, so the link cannot tell the two apart.
    TIntrusiveSListItem* Next_ = nullptr;

    T* Node() noexcept
    {
        return static_cast<T*>(this);
    }

    const T* Node() const noexcept
    {
        return static_cast<const T*>(this);
    }
};

template <class T, class Tag = TIntrusiveListDefaultTag>
class TIntrusiveSList
{
    using TListItem = TIntrusiveSListItem<T, Tag>;

public:
    TIntrusiveSList() noexcept = default;

    bool Empty() const noexcept
    {
        return Begin_ == nullptr;
    }

    // O(n).
    size_t Size() const noexcept
    {
        size_t n = 0;
        for (const TListItem* i = Begin_; i; i = i->Next_) {
            ++n;
        }
        return n;
    }

    void PushFront(TListItem* item) noexcept
    {
        // Nothing unlinks item first: it must not be in another chain with this Tag, or that chain
        // would run on into this one.
        item->Next_ = Begin_;
        Begin_ = item;
    }

    T* Front() noexcept
    {
        K_ASSERT(Begin_);
        return Begin_->Node();
    }

    T* PopFront() noexcept
    {
        K_ASSERT(Begin_);
        TListItem* ret = Begin_;
        Begin_ = Begin_->Next_;
        return ret->Node();
    }

    void Clear() noexcept
    {
        // Only the head is dropped; the elements keep their Next_ values and are not deleted.
        Begin_ = nullptr;
    }

    void Swap(TIntrusiveSList& other) noexcept
    {
        std::swap(Begin_, other.Begin_);
    }

private:
    TListItem* Begin_ = nullptr;
};
