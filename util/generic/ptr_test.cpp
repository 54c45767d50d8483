/*
 * Checks the pointers of ptr.h and the atomic counter by observing destruction and counts. The
 * tracked types hold a pointer to an int owned by the test and increment it in their destructors,
 * so that int has to outlive the objects. Inner scopes end pointer lifetimes at chosen points, and
 * the totals are compared afterwards.
 */
#include <util/generic/ptr.h>

#include <gtest/gtest.h>

namespace {
struct TTracked
{
    explicit TTracked(int* deleted)
        : Deleted(deleted)
    {
    }

    // Virtual because the tests delete a TDerivedTracked through a TTracked pointer.
    virtual ~TTracked()
    {
        ++*Deleted;
    }

    int* Deleted;
};

struct TDerivedTracked : TTracked
{
    using TTracked::TTracked;
};

struct TRef : TAtomicRefCount<TRef>
{
    explicit TRef(int* deleted)
        : Deleted(deleted)
    {
    }

    // Need not be virtual: the counting base casts itself to TRef before deleting.
    ~TRef()
    {
        ++*Deleted;
    }

    int* Deleted;
};

struct TSimpleRef : TSimpleRefCount<TSimpleRef>
{
};
}

TEST(THolder, OwnershipAndReset)
{
    int deleted = 0;
    {
        THolder<TTracked> h(new TTracked(&deleted));
        TTracked* raw = h.Get();
        h.Reset(raw); // the held pointer: kept alive
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(h.Get(), raw);

        // Destroys the first object, giving 1; the second is released and deleted by hand, giving
        // 2.
        h.Reset(new TTracked(&deleted));
        EXPECT_EQ(deleted, 1);

        TTracked* released = h.Release();
        EXPECT_FALSE(h);
        delete released;
        EXPECT_EQ(deleted, 2);

        THolder<TDerivedTracked> d = MakeHolder<TDerivedTracked>(&deleted);
        // Moves the derived object into a base holder, whose destruction at the end of the scope
        // gives the third deletion.
        THolder<TTracked> base(std::move(d));
        EXPECT_FALSE(d);
        EXPECT_TRUE(base);
    }
    EXPECT_EQ(deleted, 3);
}

TEST(TIntrusivePtr, DeletesWithLastReference)
{
    int deleted = 0;
    TRef* raw = new TRef(&deleted);
    EXPECT_EQ(raw->RefCount(), 0);
    {
        TIntrusivePtr<TRef> a(raw);
        EXPECT_EQ(raw->RefCount(), 1);
        {
            TIntrusivePtr<TRef> b = a;
            EXPECT_EQ(raw->RefCount(), 2);
            TIntrusiveConstPtr<TRef> c = b;
            EXPECT_EQ(raw->RefCount(), 3);
        }
        EXPECT_EQ(deleted, 0);
        EXPECT_EQ(raw->RefCount(), 1);

        // Copying a counted object never copies its count.
        TRef copy(*raw);
        // The new object has no pointers to it yet. It does copy Deleted, so its destructor adds
        // to the same total.
        EXPECT_EQ(copy.RefCount(), 0);
    }
    EXPECT_EQ(deleted, 2); // the pointee and the stack copy

    auto p = MakeIntrusive<TSimpleRef>();
    EXPECT_EQ(p->RefCount(), 1);
    TIntrusivePtr<TSimpleRef> q;
    q = p;
    EXPECT_EQ(p->RefCount(), 2);
    q.Drop();
    EXPECT_EQ(p->RefCount(), 1);
}

TEST(TIntrusivePtr, AdoptWithoutIncrement)
{
    int deleted = 0;
    TRef* raw = new TRef(&deleted);
    // Sets up the reference that TNoIncrement adopts below; the count stays at 1 and the end of
    // the scope takes it to 0.
    raw->Ref();
    {
        TIntrusivePtr<TRef> p(raw, TNoIncrement());
        EXPECT_EQ(raw->RefCount(), 1);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(TSharedPtr, CounterLifetime)
{
    // The cast selects the T* constructor, not the nullptr_t one.
    TSharedPtr<int> null(static_cast<int*>(nullptr));
    EXPECT_EQ(null.RefCount(), 0); // no counter allocated
    EXPECT_FALSE(null);

    int deleted = 0;
    {
        TSimpleSharedPtr<TTracked> a(new TTracked(&deleted));
        EXPECT_EQ(a.RefCount(), 1);
        TSimpleSharedPtr<TTracked> b = a;
        EXPECT_EQ(a.RefCount(), 2);
        // The move empties b and leaves the count at 2, for a and c.
        TSimpleSharedPtr<TTracked> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a.RefCount(), 2);
        // a still holds the object, so nothing is deleted until the scope ends.
        c.Drop();
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);

    auto s = MakeAtomicShared<int>(7);
    EXPECT_EQ(*s, 7);
    TAtomicSharedPtr<TTracked> base(MakeHolder<TDerivedTracked>(&deleted));
    base.Drop();
    EXPECT_EQ(deleted, 2);
}

TEST(TAtomicCounter, Operations)
{
    TAtomicCounter c;
    // Each call returns the new value: 0+1=1, 1+5=6, 6-2=4, 4-1=3.
    EXPECT_EQ(c.Inc(), 1);
    EXPECT_EQ(c.Add(5), 6);
    EXPECT_EQ(c.Sub(2), 4);
    EXPECT_EQ(c.Dec(), 3);
    EXPECT_EQ(c.Val(), 3);
}

TEST(TIntrusiveConstPtr, FromDerivedCopiesCountAndMovesTakeOver)
{
    struct TBase : TAtomicRefCount<TBase>
    {
        // The count belongs to TBase, so the last release deletes through a TBase pointer and
        // needs this to be virtual.
        virtual ~TBase() = default;
    };
    struct TDerived : TBase
    {
    };
    const TDerived* raw = new TDerived();
    TIntrusiveConstPtr<TDerived> derived(raw);
    TIntrusiveConstPtr<TBase> copy = derived;
    EXPECT_EQ(raw->RefCount(), 2);
    TIntrusiveConstPtr<TBase> moved = std::move(derived);
    EXPECT_FALSE(derived);
    EXPECT_EQ(moved.Get(), raw);
    // The two references are now copy and moved.
    EXPECT_EQ(raw->RefCount(), 2);
}
