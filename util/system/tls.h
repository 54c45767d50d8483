#pragma once

// The library's thread-local storage.
//
//   NTls::TKey key(&FreeState);          // each thread keeps its own pointer under the key
//   key.Set(new TState);                 // FreeState(ptr) runs when this thread ends
//   NTls::TValue<TCache> cache;          // one TCache per thread, built on first use
//   cache.GetPtr()->Lookup(x);
//
// All keys share one system key; each thread keeps a table of slots indexed by key
// number (numbers are never reused). Values are destroyed at their thread's end, newest
// first; destroying a TKey or TValue does not destroy the values stored under it. The
// thread that runs the at-exit list loses its values when the storage master goes
// (at-exit priority 1). Keys and values may be shared by any number of threads.

#include <cstddef>
#include <memory>
#include <new>

namespace NPrivate {
void FillWithTrash(void* p, size_t n) noexcept;
}

namespace NTls {
using TDtor = void (*)(void*);

class TKey
{
public:
    explicit TKey(TDtor dtor);
    TKey(TKey&&) noexcept;
    ~TKey();

    // The calling thread's value; null when never set.
    void* Get() const;
    // The old value is not destroyed.
    void Set(void* value) const;

    class TImpl;

private:
    std::unique_ptr<TImpl> Impl_;
};

template <class T>
class TValue
{
    class TConstructor
    {
    public:
        virtual ~TConstructor() = default;
        virtual T* Construct(void* memory) const = 0;
    };

    class TDefaultConstructor : public TConstructor
    {
    public:
        T* Construct(void* memory) const override
        {
            return ::new (memory) T();
        }
    };

public:
    TValue()
        : Constructor_(new TDefaultConstructor())
        , Key_(Dtor)
    {
    }

    TValue(TValue&&) noexcept = default;

    // The calling thread's T, created on first use.
    T* GetPtr() const
    {
        if (T* ptr = static_cast<T*>(Key_.Get())) {
            return ptr;
        }
        void* memory = ::operator new(sizeof(T), std::align_val_t(alignof(T)));
        T* ptr;
        try {
            ptr = Constructor_->Construct(memory);
        } catch (...) {
            ::operator delete(memory, std::align_val_t(alignof(T)));
            throw;
        }
        Key_.Set(ptr);
        return ptr;
    }

    T* operator->() const
    {
        return GetPtr();
    }

    T& Get() const
    {
        return *GetPtr();
    }

private:
    static void Dtor(void* p)
    {
        static_cast<T*>(p)->~T();
        ::NPrivate::FillWithTrash(p, sizeof(T));
        ::operator delete(p, std::align_val_t(alignof(T)));
    }

    std::unique_ptr<TConstructor> Constructor_;
    TKey Key_;
};
}
