#pragma once

// Lazily created process-wide objects.
//
//   TRegistry* r = Singleton<TRegistry>();                  // destroyed at priority 65536
//   TCodecs* c = SingletonWithPriority<TCodecs, 0>();       // destroyed after the above
//   TRng* g = FastTlsSingletonWithPriority<TRng, 2>();      // one per thread (needs tls.h)
//
// The instance is built on first use in static storage (no heap) under a per-type lock
// and destroyed by the at-exit list (util/system/atexit.h): higher priority first, equal
// priorities in reverse order of creation. The destroyed object's bytes are overwritten
// with 0xBA so that a use after exit shows. A constructor that asks for its own singleton
// is a fatal error; a constructor that throws leaves the singleton absent for a retry.
// Thread-safe: the fast path is one atomic load.

#include <util/system/atexit.h>
#include <util/system/compiler.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

namespace NTls {
template <class T>
class TValue;
}

namespace NPrivate {
// Fills n bytes at p with 0xBA.
void FillWithTrash(void* p, size_t n) noexcept;

// The creation lock: 0 when free, else the creating thread's id. Taking it again from
// the thread that holds it is a fatal failure; releasing it from another thread too.
void LockRecursive(std::atomic<size_t>& lock) noexcept;
void UnlockRecursive(std::atomic<size_t>& lock) noexcept;

template <class T>
void Destroyer(void* p)
{
    static_cast<T*>(p)->~T();
    FillWithTrash(p, sizeof(T));
}

template <class T, size_t P>
struct TSingletonStorage
{
    alignas(T) static inline char Buf[sizeof(T)];
    static constinit inline std::atomic<size_t> Lock{0};
    static constinit inline std::atomic<T*> Ptr{nullptr};
};

template <class T, size_t P, class... TArgs>
K_NO_INLINE T* SingletonBase(std::atomic<T*>& ptr, TArgs&&... args)
{
    using TStorage = TSingletonStorage<T, P>;
    LockRecursive(TStorage::Lock);
    T* ret = ptr.load();
    if (!ret) {
        try {
            ret = ::new (static_cast<void*>(TStorage::Buf)) T(std::forward<TArgs>(args)...);
            try {
                AtExit(Destroyer<T>, ret, P);
            } catch (...) {
                Destroyer<T>(ret);
                throw;
            }
        } catch (...) {
            UnlockRecursive(TStorage::Lock);
            throw;
        }
        ptr.store(ret);
    }
    UnlockRecursive(TStorage::Lock);
    return ret;
}

template <class T, size_t P, class... TArgs>
inline T* SingletonInt(TArgs&&... args)
{
    auto& ptr = TSingletonStorage<T, P>::Ptr;
    T* ret = ptr.load();
    if (K_UNLIKELY(!ret)) {
        ret = SingletonBase<T, P>(ptr, std::forward<TArgs>(args)...);
    }
    return ret;
}
}

// The one instance of T, built from args on first use; destroyed at exit with priority P.
template <class T, size_t P, class... TArgs>
inline T* SingletonWithPriority(TArgs&&... args)
{
    return ::NPrivate::SingletonInt<T, P>(std::forward<TArgs>(args)...);
}

template <class T, class... TArgs>
inline T* Singleton(TArgs&&... args)
{
    return SingletonWithPriority<T, 65536>(std::forward<TArgs>(args)...);
}

// The calling thread's own T, created on first use in each thread and destroyed when the
// thread ends. The caller includes util/system/tls.h.
template <class T, size_t P>
inline T* FastTlsSingletonWithPriority()
{
    return SingletonWithPriority<::NTls::TValue<T>, P>()->GetPtr();
}

template <class T>
inline T* FastTlsSingleton()
{
    return FastTlsSingletonWithPriority<T, 65536>();
}
