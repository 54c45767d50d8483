#pragma once

// Factories own logical types: they supply the memory of every type they own, the
// copies of names and tags, and optionally a cache that hands out an existing
// strictly equal type instead of a new one.
//
// - The heap factory (HeapFactory(), used by the free functions of type.h): types
//   count their own references and are freed one by one; no cache.
// - Pool factories (PoolFactory()): types live exactly as long as the factory and
//   are freed all at once; the deduplicating pool shares equal types and strings.
//
//   auto pool = NTi::PoolFactory(false, 2048, TMemoryPool::TExpGrow::Instance(),
//                                TDefaultAllocator::Instance(), TMemoryPool::TOptions());
//   const NTi::TOptionalType* t = pool->OptionalRaw(NTi::TBoolType::InstanceRaw());
//
// The heap factory may be used from any thread. A pool factory has no lock: one
// thread at a time creates in it; counted pointers to its types may be copied and
// dropped anywhere.

#include "type.h"

#include <util/generic/ptr.h>
#include <util/memory/pool.h>

#include <new>
#include <utility>

namespace NTi {

class ITypeFactoryInternal
{
public:
    virtual ~ITypeFactoryInternal() = default;

    virtual void* Allocate(size_t size, size_t alignment) noexcept = 0;
    virtual void Free(void* data) noexcept = 0;
    // A copy of text that lives as long as the factory wants it.
    virtual TStringBuf AllocateString(TStringBuf text);
    virtual void FreeString(TStringBuf text);
    // A type this factory owns that is strictly equal to type, or null.
    virtual const TType* LookupCache(const TType* type) noexcept = 0;
    virtual void SaveCache(const TType* type) noexcept = 0;
    virtual void Ref() noexcept = 0;
    virtual void UnRef() noexcept = 0;
    virtual void DecRef() noexcept = 0;
    virtual long RefCount() const noexcept = 0;
    virtual void RefType(TType* type) noexcept = 0;
    virtual void UnRefType(TType* type) noexcept = 0;
    virtual void DecRefType(TType* type) noexcept = 0;
    virtual long RefCountType(const TType* type) const noexcept = 0;

    void* AllocateArray(size_t count, size_t size, size_t alignment) noexcept
    {
        return Allocate(count * size, alignment);
    }

    // A new T owned by this factory, with count 0.
    template <class T, class... TArgs>
    T* New(TArgs&&... args)
    {
        T* type = new (AllocateFor<T>()) T(std::forward<TArgs>(args)...);
        type->SetFactory(this);
        return type;
    }

    template <class T>
    void* AllocateFor() noexcept
    {
        return Allocate(sizeof(T), alignof(T));
    }

    template <class T>
    T* AllocateArrayFor(size_t count) noexcept
    {
        return static_cast<T*>(AllocateArray(count, sizeof(T), alignof(T)));
    }

    // n slots, slot i filled by init(pointer to slot i, i).
    template <class T, class TInit>
    TArrayRef<T> NewArray(size_t count, TInit&& init)
    {
        T* data = AllocateArrayFor<T>(count);
        for (size_t i = 0; i < count; ++i) {
            init(data + i, i);
        }
        return TArrayRef<T>(data, count);
    }

    template <class T, class TFini>
    void DeleteArray(TArrayRef<T> array, TFini&& fini) noexcept
    {
        for (size_t i = 0; i < array.size(); ++i) {
            fini(array.data() + i, i);
        }
        Free(const_cast<std::remove_const_t<T>*>(array.data()));
    }

    // No destructor runs: the type classes need none.
    template <class T>
    void Delete(T* object) noexcept
    {
        Free(const_cast<std::remove_const_t<T>*>(object));
    }

    TMaybe<TStringBuf> AllocateStringMaybe(TMaybe<TStringBuf> text)
    {
        if (!text) {
            return Nothing();
        }
        return AllocateString(*text);
    }

    void FreeStringMaybe(TMaybe<TStringBuf> text) noexcept
    {
        if (text) {
            FreeString(*text);
        }
    }

    // This factory's own version of type: type itself when it is a singleton or
    // already ours, else a copy. Takes no reference.
    template <class T>
    const T* AdoptRaw(const T* type)
    {
        ITypeFactoryInternal* owner = type->GetFactory();
        if (owner == nullptr || owner == this) {
            return type;
        }
        return static_cast<const T*>(type->Clone(*this));
    }

    // AdoptRaw, then one reference held by another type of this factory.
    template <class T>
    const T* Own(const T* type)
    {
        const T* result = AdoptRaw(type);
        result->RefSelf();
        return result;
    }

    template <class T>
    void Disown(const T* type) noexcept
    {
        type->UnRefSelf();
    }

    template <class T>
    TIntrusiveConstPtr<T> Adopt(TIntrusiveConstPtr<T> type)
    {
        return TIntrusiveConstPtr<T>(AdoptRaw(type.Get()));
    }
};

class ITypeFactory : public ITypeFactoryInternal
{
public:
#define TI_FACTORY_SINGLETON(Name) \
    T##Name##TypePtr Name() const noexcept \
    { \
        return T##Name##Type::Instance(); \
    }
    TI_FOR_EACH_PARAMETERLESS_KIND(TI_FACTORY_SINGLETON)
#undef TI_FACTORY_SINGLETON

    TDecimalTypePtr Decimal(uint8_t precision, uint8_t scale)
    {
        return TDecimalType::Create(*this, precision, scale);
    }

    TOptionalTypePtr Optional(TTypePtr item)
    {
        return TOptionalType::Create(*this, std::move(item));
    }

    TListTypePtr List(TTypePtr item)
    {
        return TListType::Create(*this, std::move(item));
    }

    TDictTypePtr Dict(TTypePtr key, TTypePtr value)
    {
        return TDictType::Create(*this, std::move(key), std::move(value));
    }

    TStructTypePtr Struct(TArrayRef<const TStructType::TOwnedMember> members)
    {
        return TStructType::Create(*this, members);
    }

    TTupleTypePtr Tuple(TArrayRef<const TTupleType::TOwnedElement> elements)
    {
        return TTupleType::Create(*this, elements);
    }

    TVariantTypePtr Variant(TTypePtr underlying)
    {
        return TVariantType::Create(*this, std::move(underlying));
    }

    TTaggedTypePtr Tagged(TTypePtr item, TStringBuf tag)
    {
        return TTaggedType::Create(*this, std::move(item), tag);
    }
};

// A factory whose types live exactly as long as itself.
class IPoolTypeFactory : public ITypeFactory
{
public:
    const TDecimalType* DecimalRaw(uint8_t precision, uint8_t scale)
    {
        return TDecimalType::CreateRaw(*this, precision, scale);
    }

    const TOptionalType* OptionalRaw(const TType* item)
    {
        return TOptionalType::CreateRaw(*this, item);
    }

    const TListType* ListRaw(const TType* item)
    {
        return TListType::CreateRaw(*this, item);
    }

    const TDictType* DictRaw(const TType* key, const TType* value)
    {
        return TDictType::CreateRaw(*this, key, value);
    }

    virtual size_t Available() const noexcept = 0;
    virtual size_t MemoryAllocated() const noexcept = 0;
    virtual size_t MemoryWaste() const noexcept = 0;
};

namespace NPrivate {
ITypeFactory* GetDefaultHeapFactory() noexcept;
} // namespace NPrivate

TIntrusivePtr<ITypeFactory> HeapFactory() noexcept;

// A new pool factory (count 1, held by the result); deduplicate chooses the pool
// that shares strictly equal types and equal strings.
TIntrusivePtr<IPoolTypeFactory> PoolFactory(bool deduplicate, size_t initialSize, TMemoryPool::IGrowPolicy* grow,
    IAllocator* allocator, TMemoryPool::TOptions options);

} // namespace NTi
