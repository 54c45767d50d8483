/*
 * Four owning pointers wrap a raw pointer that may be null, and their destructors give up whatever
 * is still held: THolder calls D::Destroy, the intrusive pointers call Ops::UnRef, and TSharedPtr
 * decrements its counter. Copying a counted pointer adds one reference; moving leaves the source
 * null. The counted classes build assignment, Reset and Drop on Swap with a temporary, so the old
 * reference is released only after the new value is in place. The arrow and star operators assert
 * a non-null pointer, while Get and the bool test accept null.
 */
#pragma once

// Owning pointers of the core library:
//   THolder<T, D>          exclusive ownership; destroys with D (TDelete by default)
//   TIntrusivePtr<T, Ops>  shared ownership through a count inside the object
//                          (TRefCounted, TSimpleRefCount, TAtomicRefCount of refcount.h)
//   TIntrusiveConstPtr     the same with read-only access
//   TSharedPtr<T, C, D>    shared ownership through a separately allocated counter C
//                          (TAtomicSharedPtr: atomic counter; TSimpleSharedPtr: one thread only)
//
//   THolder<TFoo> foo = MakeHolder<TFoo>(1, 2);
//   TIntrusivePtr<TBar> bar = MakeIntrusive<TBar>();
//
// A pointer object is used by one thread at a time; with atomic counters the pointee may
// be shared by pointers on different threads.

#include <util/generic/refcount.h>
#include <util/system/compiler.h>
#include <util/system/kassert.h>

#include <cstddef>
#include <type_traits>
#include <utility>

// --- THolder -----------------------------------------------------------------------

template <class T, class D = TDelete>
class THolder
{
public:
    constexpr THolder() noexcept = default;

    constexpr THolder(std::nullptr_t) noexcept
    {
    }

    explicit THolder(T* t) noexcept
        : T_(t)
    {
    }

    THolder(THolder&& that) noexcept
        : T_(that.Release())
    {
    }

    // Both sides share the same D, which will later receive a T*. With TDelete and a U derived
    // from T, T therefore needs a virtual destructor.
    template <class U>
        requires std::is_convertible_v<U*, T*>
    THolder(THolder<U, D>&& that) noexcept
        : T_(that.Release())
    {
    }

    THolder(const THolder&) = delete;
    THolder& operator=(const THolder&) = delete;

    THolder& operator=(THolder&& that) noexcept
    {
        // Release empties that before Reset runs. On self-move the held pointer p is taken out,
        // Reset sees null against p, destroys nothing and stores p again, so the object survives.
        this->Reset(that.Release());
        return *this;
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    THolder& operator=(THolder<U, D>&& that) noexcept
    {
        this->Reset(that.Release());
        return *this;
    }

    THolder& operator=(std::nullptr_t) noexcept
    {
        this->Reset(nullptr);
        return *this;
    }

    ~THolder()
    {
        DoDestroy();
    }

    // Does nothing when t is the held pointer; otherwise destroys the held object and takes t.
    void Reset(T* t) noexcept
    {
        // Without this test, resetting to the held pointer would destroy the object and keep its
        // dangling address.
        if (T_ != t) {
            DoDestroy();
            T_ = t;
        }
    }

    void Reset() noexcept
    {
        Reset(nullptr);
    }

    void Destroy() noexcept
    {
        Reset(nullptr);
    }

    // Returns the pointer and leaves the holder null.
    T* Release() noexcept
    {
        // D is not run: the caller now owns the object and has to destroy it.
        return std::exchange(T_, nullptr);
    }

    T* Get() const noexcept
    {
        return T_;
    }

    T* operator->() const noexcept
    {
        K_ASSERT(T_);
        return T_;
    }

    T& operator*() const noexcept
    {
        K_ASSERT(T_);
        return *T_;
    }

    explicit operator bool() const noexcept
    {
        return T_ != nullptr;
    }

    void Swap(THolder& r) noexcept
    {
        std::swap(T_, r.T_);
    }

    friend bool operator==(const THolder& a, std::nullptr_t) noexcept
    {
        return a.T_ == nullptr;
    }

private:
    void DoDestroy() noexcept
    {
        // D::Destroy is never handed null, so a custom D need not handle it.
        if (T_) {
            D::Destroy(T_);
        }
    }

    T* T_ = nullptr;
};

// Allocates a T from args and returns its holder.
template <typename T, typename... Args>
[[nodiscard]] THolder<T> MakeHolder(Args&&... args)
{
    // Plain new matches the default TDelete. If the constructor throws, the language frees the
    // memory and no holder is created.
    return THolder<T>(new T(std::forward<Args>(args)...));
}

// --- TIntrusivePtr -----------------------------------------------------------------

// The default reference operations: the object's own Ref()/UnRef().
template <class T>
class TDefaultIntrusivePtrOps
{
public:
    static void Ref(T* t) noexcept
    {
        K_ASSERT(t);
        t->Ref();
    }

    static void UnRef(T* t) noexcept
    {
        K_ASSERT(t);
        t->UnRef();
    }

    // Forwards to the object's own DecRef; TIntrusivePtr::Release uses it to give up a reference
    // without calling UnRef.
    static void DecRef(T* t) noexcept
    {
        K_ASSERT(t);
        t->DecRef();
    }

    static intptr_t RefCount(const T* t) noexcept
    {
        K_ASSERT(t);
        return t->RefCount();
    }
};

// Reaches Ops through a table of function pointers set up once, on first use.
template <class T, class Ops = TDefaultIntrusivePtrOps<T>>
class TSimpleIntrusiveOps
{
    using TFunc = void (*)(T*) noexcept;

    // Lambdas without captures convert to plain function pointers, so the two entries carry no
    // state and can be shared by every caller.
    struct TTable
    {
        TFunc Ref = [](T* t) noexcept { Ops::Ref(t); };
        TFunc UnRef = [](T* t) noexcept { Ops::UnRef(t); };
    };

    static const TTable& Table() noexcept
    {
        // A function-local static is initialized once even when several threads arrive together,
        // and later calls only read it.
        static const TTable table;
        return table;
    }

public:
    static void Ref(T* t) noexcept
    {
        Table().Ref(t);
    }

    static void UnRef(T* t) noexcept
    {
        Table().UnRef(t);
    }
};

// Tag: adopt a pointer without incrementing its count.
struct TNoIncrement
{
};

template <class T, class Ops = TDefaultIntrusivePtrOps<T>>
class TIntrusivePtr
{
    template <class U, class O>
    friend class TIntrusivePtr;

public:
    constexpr TIntrusivePtr() noexcept = default;

    constexpr TIntrusivePtr(std::nullptr_t) noexcept
    {
    }

    // Adds a reference of its own: an object whose count is 0 has 1 afterwards. Wrapping the same
    // raw pointer a second time is allowed, because the count lives in the object and simply
    // becomes 2.
    explicit TIntrusivePtr(T* t) noexcept
        : T_(t)
    {
        Ref();
    }

    // The caller hands over a reference that is already counted. With a count of 1 on entry it
    // stays 1, and the destructor takes it to 0. Passing an object with count 0 would make that
    // release go below zero.
    TIntrusivePtr(T* t, TNoIncrement) noexcept
        : T_(t)
    {
    }

    TIntrusivePtr(const TIntrusivePtr& p) noexcept
        : T_(p.T_)
    {
        Ref();
    }

    TIntrusivePtr(TIntrusivePtr&& p) noexcept
        : T_(std::exchange(p.T_, nullptr))
    {
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TIntrusivePtr(const TIntrusivePtr<U, Ops>& p) noexcept
        : T_(p.Get())
    {
        Ref();
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TIntrusivePtr(TIntrusivePtr<U, Ops>&& p) noexcept
        : T_(std::exchange(p.T_, nullptr))
    {
    }

    ~TIntrusivePtr()
    {
        UnRef();
    }

    // The argument is copied or moved on entry and swapped in, and its destructor releases the old
    // pointee. Self-assignment is harmless: a count of 1 goes to 2 and back to 1.
    TIntrusivePtr& operator=(TIntrusivePtr p) noexcept
    {
        p.Swap(*this);
        return *this;
    }

    void Reset(TIntrusivePtr t) noexcept
    {
        Swap(t);
    }

    void Reset() noexcept
    {
        Drop();
    }

    void Drop() noexcept
    {
        // The temporary takes the pointer and releases it on destruction. T_ is already null by
        // then, so a pointee destructor that reaches back to this pointer finds it empty.
        TIntrusivePtr().Swap(*this);
    }

    // Gives up this pointer's reference without destroying the object; returns it.
    T* Release() noexcept
    {
        T* res = T_;
        if (T_) {
            // With a TRefCounted pointee, DecRef does not destroy at zero, so the last reference
            // yields a live object with count 0. The caller then has to wrap it again or delete
            // it.
            Ops::DecRef(T_);
            T_ = nullptr;
        }
        return res;
    }

    T* Get() const noexcept
    {
        return T_;
    }

    T* operator->() const noexcept
    {
        K_ASSERT(T_);
        return T_;
    }

    T& operator*() const noexcept
    {
        K_ASSERT(T_);
        return *T_;
    }

    explicit operator bool() const noexcept
    {
        return T_ != nullptr;
    }

    intptr_t RefCount() const noexcept
    {
        // A null pointer reports 0 without calling Ops, whose default version asserts a non-null
        // argument.
        return T_ ? Ops::RefCount(T_) : 0;
    }

    void Swap(TIntrusivePtr& r) noexcept
    {
        std::swap(T_, r.T_);
    }

    friend bool operator==(const TIntrusivePtr& a, const TIntrusivePtr& b) noexcept
    {
        return a.T_ == b.T_;
    }

    friend bool operator==(const TIntrusivePtr& a, std::nullptr_t) noexcept
    {
        return a.T_ == nullptr;
    }

private:
    void Ref() noexcept
    {
        // Null pointers are ordinary here, but the default Ops assert non-null, so the check has
        // to come first.
        if (T_) {
            Ops::Ref(T_);
        }
    }

    void UnRef() noexcept
    {
        if (T_) {
            Ops::UnRef(T_);
        }
    }

    T* T_ = nullptr;
};

// Gives out only const access to the pointee, yet still changes its count and can destroy it. It
// can be made from a TIntrusivePtr with the same T and Ops, and both then share the one count
// inside the object.
template <class T, class Ops = TDefaultIntrusivePtrOps<T>>
class TIntrusiveConstPtr
{
public:
    constexpr TIntrusiveConstPtr() noexcept = default;

    constexpr TIntrusiveConstPtr(std::nullptr_t) noexcept
    {
    }

    explicit TIntrusiveConstPtr(const T* t) noexcept
        : T_(t)
    {
        Ref();
    }

    TIntrusiveConstPtr(const TIntrusiveConstPtr& p) noexcept
        : T_(p.T_)
    {
        Ref();
    }

    TIntrusiveConstPtr(TIntrusiveConstPtr&& p) noexcept
        : T_(std::exchange(p.T_, nullptr))
    {
    }

    TIntrusiveConstPtr(const TIntrusivePtr<T, Ops>& p) noexcept
        : T_(p.Get())
    {
        Ref();
    }

    // From a pointer to a derived class: a copy counts, a move takes the reference over.
    template <class U>
        requires (!std::is_same_v<U, T> && std::is_convertible_v<const U*, const T*>)
    TIntrusiveConstPtr(const TIntrusiveConstPtr<U>& p) noexcept
        : T_(p.Get())
    {
        Ref();
    }

    // The reference changes hands without touching the count: p is cleared so that its destructor
    // has nothing to release. Writing to p.T_ of another instantiation needs the friend
    // declaration at the end of the class.
    template <class U>
        requires (!std::is_same_v<U, T> && std::is_convertible_v<const U*, const T*>)
    TIntrusiveConstPtr(TIntrusiveConstPtr<U>&& p) noexcept
        : T_(p.T_)
    {
        p.T_ = nullptr;
    }

    TIntrusiveConstPtr(TIntrusivePtr<T, Ops>&& p) noexcept
        : T_(p.Get())
    {
        // Takes a new reference before p drops its own, so the count never reaches zero in
        // between: 1 becomes 2, then 1 again. The opposite order could destroy the object.
        Ref();
        p.Drop();
    }

    ~TIntrusiveConstPtr()
    {
        UnRef();
    }

    TIntrusiveConstPtr& operator=(TIntrusiveConstPtr p) noexcept
    {
        p.Swap(*this);
        return *this;
    }

    void Reset(TIntrusiveConstPtr t) noexcept
    {
        Swap(t);
    }

    void Drop() noexcept
    {
        TIntrusiveConstPtr().Swap(*this);
    }

    const T* Get() const noexcept
    {
        return T_;
    }

    const T* operator->() const noexcept
    {
        K_ASSERT(T_);
        return T_;
    }

    const T& operator*() const noexcept
    {
        K_ASSERT(T_);
        return *T_;
    }

    explicit operator bool() const noexcept
    {
        return T_ != nullptr;
    }

    void Swap(TIntrusiveConstPtr& r) noexcept
    {
        std::swap(T_, r.T_);
    }

    friend bool operator==(const TIntrusiveConstPtr& a, const TIntrusiveConstPtr& b) noexcept
    {
        return a.T_ == b.T_;
    }

    friend bool operator==(const TIntrusiveConstPtr& a, std::nullptr_t) noexcept
    {
        return a.T_ == nullptr;
    }

private:
    void Ref() noexcept
    {
        if (T_) {
            // Ops works on a T*, and counting modifies the object, so constness is cast away here
            // and in UnRef only.
            Ops::Ref(const_cast<T*>(T_));
        }
    }

    void UnRef() noexcept
    {
        if (T_) {
            Ops::UnRef(const_cast<T*>(T_));
        }
    }

    template <class U, class O>
    friend class TIntrusiveConstPtr;

    const T* T_ = nullptr;
};

// Allocates a T from args and wraps it.
template <class T, class Ops = TDefaultIntrusivePtrOps<T>, typename... Args>
[[nodiscard]] TIntrusivePtr<T, Ops> MakeIntrusive(Args&&... args)
{
    // For TRefCounted types the new object starts with count 0, and the explicit constructor
    // raises it to 1.
    return TIntrusivePtr<T, Ops>(new T(std::forward<Args>(args)...));
}

// --- TSharedPtr --------------------------------------------------------------------

template <class T, class C = TAtomicCounter, class D = TDelete>
class TSharedPtr
{
    // The converting constructors read and clear T_ and C_ of other instantiations.
    template <class TT, class CC, class DD>
    friend class TSharedPtr;

public:
    constexpr TSharedPtr() noexcept = default;

    constexpr TSharedPtr(std::nullptr_t) noexcept
    {
    }

    // Takes ownership; a counter is allocated only for a non-null pointer.
    explicit TSharedPtr(T* t)
        : TSharedPtr(THolder<T, D>(t))
    {
    }

    // Creates a new counter, so an object must enter shared ownership once only. Two TSharedPtr
    // built separately from one raw pointer would each count to zero and destroy it twice; further
    // owners have to be copies of the first.
    template <class U>
        requires std::is_convertible_v<U*, T*>
    TSharedPtr(THolder<U, D>&& t)
    {
        Init(t);
    }

    TSharedPtr(const TSharedPtr& t) noexcept
        : T_(t.T_)
        , C_(t.C_)
    {
        Ref();
    }

    TSharedPtr(TSharedPtr&& t) noexcept
    {
        // Both fields start null through their initializers, so the swap leaves t empty and the
        // count unchanged.
        Swap(t);
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TSharedPtr(const TSharedPtr<U, C, D>& t) noexcept
        : T_(t.T_)
        , C_(t.C_)
    {
        // The counter type and D are the same on both sides, so pointers to U and to T count
        // together. Whichever goes last destroys the object through its own pointer type.
        Ref();
    }

    template <class U>
        requires std::is_convertible_v<U*, T*>
    TSharedPtr(TSharedPtr<U, C, D>&& t) noexcept
        : T_(std::exchange(t.T_, nullptr))
        , C_(std::exchange(t.C_, nullptr))
    {
    }

    ~TSharedPtr()
    {
        UnRef();
    }

    TSharedPtr& operator=(TSharedPtr t) noexcept
    {
        t.Swap(*this);
        return *this;
    }

    void Reset(TSharedPtr t) noexcept
    {
        Swap(t);
    }

    void Reset() noexcept
    {
        Drop();
    }

    void Drop() noexcept
    {
        TSharedPtr().Swap(*this);
    }

    T* Get() const noexcept
    {
        return T_;
    }

    T* operator->() const noexcept
    {
        K_ASSERT(T_);
        return T_;
    }

    T& operator*() const noexcept
    {
        K_ASSERT(T_);
        return *T_;
    }

    explicit operator bool() const noexcept
    {
        return T_ != nullptr;
    }

    intptr_t RefCount() const noexcept
    {
        // With an atomic counter, other threads may change the value right after it is read.
        return C_ ? C_->Val() : 0;
    }

    void Swap(TSharedPtr& r) noexcept
    {
        // The pointer and its counter have to travel together; swapping one alone would release
        // the wrong object.
        std::swap(T_, r.T_);
        std::swap(C_, r.C_);
    }

    friend bool operator==(const TSharedPtr& a, const TSharedPtr& b) noexcept
    {
        return a.T_ == b.T_;
    }

    friend bool operator==(const TSharedPtr& a, std::nullptr_t) noexcept
    {
        return a.T_ == nullptr;
    }

private:
    template <class U>
    void Init(THolder<U, D>& t)
    {
        // The counter is allocated before t gives up the object. If new throws, t still owns the
        // object and destroys it. The initial 1 stands for this pointer, and a null t gets no
        // counter.
        C_ = !!t ? new C(1) : nullptr;
        T_ = t.Release();
    }

    void Ref() noexcept
    {
        if (C_) {
            C_->Inc();
        }
    }

    void UnRef() noexcept
    {
        // Dec returns the value after its own decrement, so just one owner sees 0 and cleans up.
        // Decrementing and then reading Val separately could let two threads both see 0.
        if (C_ && C_->Dec() == 0) {
            if (T_) {
                D::Destroy(T_);
            }
            delete C_;
        }
    }

    T* T_ = nullptr;
    // Null exactly when T_ is null; every constructor and Swap keeps the two in step.
    C* C_ = nullptr;
};

template <class T, class D = TDelete>
using TAtomicSharedPtr = TSharedPtr<T, TAtomicCounter, D>;

// Not thread-safe: the counter is a plain integer.
template <class T, class D = TDelete>
using TSimpleSharedPtr = TSharedPtr<T, TSimpleCounter, D>;

template <typename T, typename C = TAtomicCounter, typename... Args>
[[nodiscard]] TSharedPtr<T, C, TDelete> MakeShared(Args&&... args)
{
    // Object and counter are two allocations. The raw pointer constructor goes through a THolder,
    // so the object is deleted if allocating the counter fails.
    return TSharedPtr<T, C, TDelete>(new T(std::forward<Args>(args)...));
}

template <typename T, typename... Args>
[[nodiscard]] TAtomicSharedPtr<T> MakeAtomicShared(Args&&... args)
{
    return MakeShared<T, TAtomicCounter>(std::forward<Args>(args)...);
}

template <typename T, typename... Args>
[[nodiscard]] TSimpleSharedPtr<T> MakeSimpleShared(Args&&... args)
{
    // All copies have to stay on one thread, since the plain counter could lose updates.
    return MakeShared<T, TSimpleCounter>(std::forward<Args>(args)...);
}
