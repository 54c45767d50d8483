#pragma once

// LeakySingleton<T>(): one process-wide T, constructed on first call (thread-safe static
// initialisation: one thread constructs, the others wait) and never destroyed, so it
// stays usable from at-exit code and from threads that outlive main.
// A class with a private constructor befriends it with DECLARE_LEAKY_SINGLETON_FRIEND().

#include <new>
#include <utility>

namespace NZR {

template <class T>
class TLeakyStorage
{
public:
    TLeakyStorage()
    {
        new (Get()) T();
    }

    TLeakyStorage(const TLeakyStorage&) = delete;
    TLeakyStorage& operator=(const TLeakyStorage&) = delete;

    T* Get()
    {
        return std::launder(reinterpret_cast<T*>(Buffer_));
    }

private:
    alignas(T) char Buffer_[sizeof(T)];
};

#define DECLARE_LEAKY_SINGLETON_FRIEND() \
    template <class T> \
    friend class ::NZR::TLeakyStorage;

template <class T>
T* LeakySingleton()
{
    static TLeakyStorage<T> Storage;
    return Storage.Get();
}

} // namespace NZR
