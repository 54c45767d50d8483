#pragma once

// Registries of product classes by key. A TParametrizedObjectFactory<TProduct, TKey> is a
// process-wide singleton that maps keys to makers; static TRegistrator objects fill it
// before main.
//
//   using TFactory = NObjectFactory::TParametrizedObjectFactory<IShape, TString>;
//   static TFactory::TRegistrator<TCircle> CircleRegistrar("circle");
//   THolder<IShape> s = TFactory::MakeHolder("circle");   // null for an unknown key
//
// Registering a key twice throws kexception "Product with key <key> already registered"
// and keeps the first maker; a null maker throws "Please specify non-null creator for
// <key>". Keys match exactly. Safe for concurrent use: registration takes the write side
// of a reader-writer lock, lookups the read side; products are made outside the lock.

#include <util/generic/kexception.h>
#include <util/generic/ptr.h>
#include <util/generic/singleton.h>
#include <util/system/guard.h>
#include <util/system/rwlock.h>

#include <map>

namespace NObjectFactory {
template <class TProduct>
class IFactoryObjectCreator
{
public:
    virtual TProduct* Create() const = 0;
    virtual ~IFactoryObjectCreator() = default;
};

// Makes a default-constructed TDerived.
template <class TProduct, class TDerived>
class TFactoryObjectCreator : public IFactoryObjectCreator<TProduct>
{
public:
    TProduct* Create() const override
    {
        return new TDerived();
    }
};

template <class TProduct, class TKey>
class IObjectFactory
{
public:
    using ICreator = IFactoryObjectCreator<TProduct>;
    using TCreatorPtr = TSharedPtr<ICreator, TSimpleCounter>;

    // Takes ownership of `creator`.
    template <class TDerived>
    void Register(const TKey& key, ICreator* creator)
    {
        if (!creator) {
            kthrow kexception() << "Please specify non-null creator for " << key;
        }
        TCreatorPtr holder(creator);
        TWriteGuard guard(Lock_);
        if (!Creators_.emplace(key, holder).second) {
            kthrow kexception() << "Product with key " << key << " already registered";
        }
    }

    template <class TDerived>
    void Register(const TKey& key)
    {
        Register<TDerived>(key, new TFactoryObjectCreator<TProduct, TDerived>());
    }

    bool HasImpl(const TKey& key) const
    {
        TReadGuard guard(Lock_);
        return Creators_.find(key) != Creators_.end();
    }

    // Null for a key that is not registered. Entries are never removed, so the maker
    // stays valid.
    ICreator* GetCreator(const TKey& key) const
    {
        TReadGuard guard(Lock_);
        auto it = Creators_.find(key);
        return it == Creators_.end() ? nullptr : it->second.Get();
    }

protected:
    IObjectFactory() = default;
    ~IObjectFactory() = default;

private:
    std::map<TKey, TCreatorPtr> Creators_;
    mutable TRWMutex Lock_;
};

template <class TProduct, class TKey>
class TParametrizedObjectFactory : public IObjectFactory<TProduct, TKey>
{
public:
    // A new product owned by the caller, or null.
    TProduct* Create(const TKey& key) const
    {
        auto* creator = this->GetCreator(key);
        return creator ? creator->Create() : nullptr;
    }

    static TProduct* Construct(const TKey& key)
    {
        return Instance()->Create(key);
    }

    static THolder<TProduct> MakeHolder(const TKey& key)
    {
        return THolder<TProduct>(Construct(key));
    }

    static bool Has(const TKey& key)
    {
        return Instance()->HasImpl(key);
    }

    static TParametrizedObjectFactory* Instance()
    {
        return Singleton<TParametrizedObjectFactory>();
    }

    template <class TDerived>
    class TRegistrator
    {
    public:
        explicit TRegistrator(const TKey& key)
        {
            Instance()->template Register<TDerived>(key);
        }
    };
};
}
