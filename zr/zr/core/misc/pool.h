#pragma once

// TObjectPool: a process-wide store of reusable objects of one type. Allocate hands out
// an idle object (the most recently returned one) or a new one, wrapped in a shared
// pointer whose deleter gives it back: the object is cleaned and kept while the pool
// holds fewer than the traits' maximum, else destroyed.
//
//   auto message = ObjectPool<TMessage>().Allocate();   // back to the pool when released
//
// Traits tell how an object is made, cleaned and how many idle ones are kept:
//
//   template <>
//   struct TPooledObjectTraits<TMessage>
//       : public TPooledObjectTraitsBase<TMessage>
//   {
//       static void Clean(TMessage* message) { message->Clear(); }
//   };
//
// Lock-free; any thread may allocate and return. The size is kept in a counter of its
// own that may differ for a moment from the objects on the stack.

#include <util/generic/singleton.h>
#include <util/thread/lfstack.h>

#include <atomic>
#include <memory>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

template <class T>
struct TPooledObjectTraitsBase
{
    static T* Allocate()
    {
        return new T();
    }

    static void Clean(T* /*object*/)
    { }

    static int GetMaxPoolSize()
    {
        return 256;
    }
};

template <class T, class = void>
struct TPooledObjectTraits
    : public TPooledObjectTraitsBase<T>
{ };

////////////////////////////////////////////////////////////////////////////////

template <class T, class TTraits = TPooledObjectTraits<T>>
class TObjectPool
{
public:
    using TObjectPtr = std::shared_ptr<T>;

    TObjectPool() = default;
    TObjectPool(const TObjectPool&) = delete;
    TObjectPool& operator=(const TObjectPool&) = delete;

    ~TObjectPool()
    {
        T* object;
        while (PooledObjects_.Dequeue(&object)) {
            delete object;
        }
    }

    TObjectPtr Allocate()
    {
        T* object = nullptr;
        if (PooledObjects_.Dequeue(&object)) {
            PoolSize_.fetch_sub(1);
        } else {
            object = TTraits::Allocate();
        }
        return TObjectPtr(object, [this](T* object) {
            Reclaim(object);
        });
    }

    void Reclaim(T* object)
    {
        TTraits::Clean(object);
        const int maxPoolSize = TTraits::GetMaxPoolSize();
        for (;;) {
            auto poolSize = PoolSize_.load();
            if (poolSize >= maxPoolSize) {
                delete object;
                break;
            }
            if (PoolSize_.compare_exchange_weak(poolSize, poolSize + 1)) {
                PooledObjects_.Enqueue(object);
                break;
            }
        }
        // Concurrent returns may have pushed past the limit.
        if (PoolSize_.load() > maxPoolSize) {
            T* extra;
            if (PooledObjects_.Dequeue(&extra)) {
                PoolSize_.fetch_sub(1);
                delete extra;
            }
        }
    }

    //! The number of idle objects kept.
    int GetPoolSize() const
    {
        return PoolSize_.load();
    }

private:
    TLockFreeStack<T*> PooledObjects_;
    std::atomic<int> PoolSize_ = 0;
};

//! The process-wide pool of `T`, made on first use and destroyed at exit.
template <class T, class TTraits = TPooledObjectTraits<T>>
TObjectPool<T, TTraits>& ObjectPool()
{
    return *Singleton<TObjectPool<T, TTraits>>();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
