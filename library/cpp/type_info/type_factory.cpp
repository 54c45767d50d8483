/*
 * Implements the factories that supply memory for types and their strings. The heap factory is one
 * static object over malloc and free, with reference calls on itself that do nothing. A pool
 * factory carves everything from one memory pool and deletes itself, pool included, when its own
 * count drops to zero. The deduplicating pool adds two sets, one of types and one of strings,
 * which are searched before a new copy is kept.
 */
#include "type_factory.h"
#include "type_equivalence.h"

#include <util/generic/hash.h>
#include <util/generic/refcount.h>

#include <cstdlib>
#include <cstring>

namespace NTi {

TStringBuf ITypeFactoryInternal::AllocateString(TStringBuf text)
{
    const size_t size = text.size();
    // The copy has no terminating zero, so its length lives just in the returned view. An empty
    // text still makes an allocation request, but skips memcpy because its data pointer may be
    // null.
    auto* data = static_cast<char*>(AllocateArray(size, 1, 1));
    if (size) {
        std::memcpy(data, text.data(), size);
    }
    return TStringBuf(data, size);
}

void ITypeFactoryInternal::FreeString(TStringBuf text)
{
    Free(const_cast<char*>(text.data()));
}

namespace {

// The process-wide factory of self-counting types: no state, no cache.
class THeapFactory final : public ITypeFactory
{
public:
    // The alignment argument is ignored: malloc already aligns for every fundamental type. A zero
    // size is raised to one byte because malloc(0) may return null, which the check below would
    // take for exhausted memory.
    void* Allocate(size_t size, size_t) noexcept override
    {
        // Types are constructed in the memory at once: without memory the process ends.
        void* data = std::malloc(size ? size : 1);
        K_VERIFY(data, "out of memory allocating %zu bytes for a type", size);
        return data;
    }

    void Free(void* data) noexcept override
    {
        std::free(data);
    }

    const TType* LookupCache(const TType*) noexcept override
    {
        return nullptr;
    }

    void SaveCache(const TType*) noexcept override
    {
    }

    // The object is static, so intrusive pointers to it must not be able to delete it; counting is
    // left out altogether.
    void Ref() noexcept override
    {
    }

    void UnRef() noexcept override
    {
    }

    void DecRef() noexcept override
    {
    }

    long RefCount() const noexcept override
    {
        return 0;
    }

    void RefType(TType*) noexcept override
    {
        K_FAIL("not supposed to be called");
    }

    void UnRefType(TType*) noexcept override
    {
        K_FAIL("not supposed to be called");
    }

    void DecRefType(TType*) noexcept override
    {
        K_FAIL("not supposed to be called");
    }

    long RefCountType(const TType*) const noexcept override
    {
        K_FAIL("not supposed to be called");
    }
};

// Constant-initialised: complete before any code runs, never destroyed.
constinit THeapFactory HEAP_FACTORY;

// Types live as long as the factory; every reference to one of them is a reference
// to the factory.
class TPoolFactory : public IPoolTypeFactory
{
public:
    TPoolFactory(size_t initialSize, TMemoryPool::IGrowPolicy* grow, IAllocator* allocator,
        TMemoryPool::TOptions options)
        : Pool_(initialSize, grow, allocator, options)
    {
    }

    void* Allocate(size_t size, size_t alignment) noexcept override
    {
        return Pool_.Allocate(size, alignment);
    }

    // Single blocks are not given back; their memory stays in use until the pool itself is
    // destroyed.
    void Free(void*) noexcept override
    {
    }

    const TType* LookupCache(const TType*) noexcept override
    {
        return nullptr;
    }

    void SaveCache(const TType*) noexcept override
    {
    }

    void Ref() noexcept override
    {
        Counter_.Inc();
    }

    void UnRef() noexcept override
    {
        // The caller that brings the count to zero destroys the factory and with it the memory of
        // its types, so none of them may be touched afterwards. The virtual destructor lets this
        // also destroy the deduplicating subclass.
        if (Counter_.Dec() == 0) {
            delete this;
        }
    }

    void DecRef() noexcept override
    {
        // For giving up a reference known not to be the last: 2 to 1 passes, 1 to 0 fails instead
        // of deleting.
        if (Counter_.Dec() == 0) {
            K_FAIL("DecRef is not supposed to drop");
        }
    }

    long RefCount() const noexcept override
    {
        return Counter_.Val();
    }

    void RefType(TType*) noexcept override
    {
    }

    void UnRefType(TType*) noexcept override
    {
    }

    void DecRefType(TType*) noexcept override
    {
    }

    long RefCountType(const TType*) const noexcept override
    {
        // Reports the factory's count, so two types from one pool show the same number.
        return RefCount();
    }

    size_t Available() const noexcept override
    {
        return Pool_.Available();
    }

    size_t MemoryAllocated() const noexcept override
    {
        return Pool_.MemoryAllocated();
    }

    size_t MemoryWaste() const noexcept override
    {
        return Pool_.MemoryWaste();
    }

private:
    // Starts at zero; the intrusive pointer made in PoolFactory takes the first reference.
    TAtomicCounter Counter_{0};
    TMemoryPool Pool_;
};

// Also keeps the types copied into it, and every string, and hands out the kept one
// for an equal request.
class TPoolFactoryDedup final : public TPoolFactory
{
public:
    using TPoolFactory::TPoolFactory;

    TStringBuf AllocateString(TStringBuf text) override
    {
        // Empty text takes no pool memory and comes back as a view with null data.
        if (text.empty()) {
            return TStringBuf();
        }
        const auto it = Strings_.find(text);
        if (it != Strings_.end()) {
            return *it;
        }
        const TStringBuf copy = TPoolFactory::AllocateString(text);
        // The set holds views, not characters, so it must receive the pool's copy; the caller's
        // text may be gone by the next lookup.
        Strings_.insert(copy);
        return copy;
    }

    const TType* LookupCache(const TType* type) noexcept override
    {
        // The search goes by hash and strict equality, so a type at another address can find its
        // kept twin.
        const auto it = Types_.find(type);
        return it != Types_.end() ? *it : nullptr;
    }

    void SaveCache(const TType* type) noexcept override
    {
        // Stores just the pointer, so the type must live as long as this factory. If an equal type
        // is already present, insert keeps the earlier one.
        Types_.insert(type);
    }

    ~TPoolFactoryDedup() override
    {
        // The pool belongs to the base class and is destroyed after this body, so the entries
        // still point to live memory while the sets are emptied.
        Strings_.clear();
        Types_.clear();
    }

private:
    THashSet<const TType*, NEq::TStrictlyEqualHash, NEq::TStrictlyEqual> Types_;
    THashSet<TStringBuf> Strings_;
};

} // namespace

namespace NPrivate {

ITypeFactory* GetDefaultHeapFactory() noexcept
{
    return &HEAP_FACTORY;
}

} // namespace NPrivate

TIntrusivePtr<ITypeFactory> HeapFactory() noexcept
{
    return TIntrusivePtr<ITypeFactory>(&HEAP_FACTORY);
}

TIntrusivePtr<IPoolTypeFactory> PoolFactory(bool deduplicate, size_t initialSize, TMemoryPool::IGrowPolicy* grow,
    IAllocator* allocator, TMemoryPool::TOptions options)
{
    if (deduplicate) {
        return TIntrusivePtr<IPoolTypeFactory>(new TPoolFactoryDedup(initialSize, grow, allocator, options));
    }
    return TIntrusivePtr<IPoolTypeFactory>(new TPoolFactory(initialSize, grow, allocator, options));
}

} // namespace NTi
