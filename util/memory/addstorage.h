#pragma once

// TAdditionalStorage<T>: a base of T whose operator new places a tail of extra bytes
// behind the object in the same allocation:
//   [object, padded to 8][8-byte length word][extra bytes]
//
//   class TFoo: public TAdditionalStorage<TFoo> { ... };
//   TFoo* f = new (len) TFoo(...);   // f->AdditionalData() has len bytes
//
// The storage belongs to the object; thread safety is the object's.

#include <util/system/kassert.h>

#include <cstddef>
#include <new>

namespace NPrivate {
struct alignas(8) TAdditionalStorageInfo
{
    constexpr TAdditionalStorageInfo(size_t length) noexcept
        : Length_(length)
    {
    }

    constexpr size_t Length() const noexcept
    {
        return Length_;
    }

private:
    size_t Length_;
};
}

template <class T>
class alignas(8) TAdditionalStorage
{
    using TInfo = NPrivate::TAdditionalStorageInfo;

public:
    TAdditionalStorage() noexcept = default;
    ~TAdditionalStorage() = default;

    void* operator new(size_t len1, size_t len2)
    {
        static_assert(alignof(T) <= alignof(TInfo));
        K_ASSERT(len1 == sizeof(T));
        void* data = ::operator new(CombinedSizeOfInstanceWithTInfo() + len2);
        void* info = InfoPtr(static_cast<T*>(data));
        new (info) TInfo(len2);
        return data;
    }

    void operator delete(void* ptr) noexcept
    {
        ::operator delete(ptr);
    }

    void* AdditionalData() const noexcept
    {
        return reinterpret_cast<char*>(InfoPtr(static_cast<const T*>(this))) + sizeof(TInfo);
    }

    size_t AdditionalDataLength() const noexcept
    {
        return InfoPtr(static_cast<const T*>(this))->Length();
    }

    static constexpr size_t CombinedSizeOfInstanceWithTInfo() noexcept
    {
        return ((sizeof(T) + alignof(TInfo) - 1) & ~(alignof(TInfo) - 1)) + sizeof(TInfo);
    }

private:
    static TInfo* InfoPtr(const T* instance) noexcept
    {
        return reinterpret_cast<TInfo*>(
            const_cast<char*>(reinterpret_cast<const char*>(instance)) + CombinedSizeOfInstanceWithTInfo() - sizeof(TInfo));
    }

    // Only the sized form above may allocate.
    void* operator new(size_t) = delete;
};
