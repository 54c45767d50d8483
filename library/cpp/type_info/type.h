#pragma once

// Logical data types: immutable descriptions of the shape of data values.
//
//   TVector<NTi::TStructType::TOwnedMember> members = {{"id", NTi::Int64()}, {"tags", NTi::List(NTi::Utf8())}};
//   NTi::TTypePtr t = NTi::Struct(members);
//   t->GetTypeName();                      // NTi::ETypeName::Struct
//   t->AsStructRaw()->GetMembers()[1].GetName();   // "tags"
//
// A type's kind is one ETypeName: 24 primitive kinds (Decimal carries a precision
// and a scale), the singular kinds Void and Null, and seven containers that refer
// to other types. Types form acyclic graphs; a component may be shared by any
// number of containers.
//
// Ownership (see type_factory.h): every type has one owner, recorded in its first
// word: nobody (the static singletons of the 25 parameterless kinds), the heap
// factory (then the word also counts references), or another factory. Counted
// pointers (TTypePtr) keep heap types and pool factories alive.
//
// Thread safety: types are immutable; they may be read, hashed, compared and
// counted from any number of threads at once.

#include "error.h"
#include "fwd.h"

#include <util/generic/array_ref.h>
#include <util/generic/maybe.h>
#include <util/generic/strbuf.h>
#include <util/generic/string.h>
#include <util/stream/output.h>
#include <util/system/kassert.h>

#include <atomic>
#include <cstdint>

namespace NTi {

// X(Name) for the 25 kinds without parameters, in declaration order.
#define TI_FOR_EACH_PARAMETERLESS_KIND(X) \
    X(Bool) \
    X(Int8) \
    X(Int16) \
    X(Int32) \
    X(Int64) \
    X(Uint8) \
    X(Uint16) \
    X(Uint32) \
    X(Uint64) \
    X(Float) \
    X(Double) \
    X(String) \
    X(Utf8) \
    X(Date) \
    X(Datetime) \
    X(Timestamp) \
    X(TzDate) \
    X(TzDatetime) \
    X(TzTimestamp) \
    X(Interval) \
    X(Json) \
    X(Kson) \
    X(Uuid) \
    X(Void) \
    X(Null)

// X(Name) for the 8 kinds with parameters.
#define TI_FOR_EACH_PARAMETRIZED_KIND(X) \
    X(Decimal) \
    X(Optional) \
    X(List) \
    X(Dict) \
    X(Struct) \
    X(Tuple) \
    X(Variant) \
    X(Tagged)

#define TI_FOR_EACH_KIND(X) TI_FOR_EACH_PARAMETERLESS_KIND(X) TI_FOR_EACH_PARAMETRIZED_KIND(X)

enum class ETypeName : int32_t
{
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Float,
    Double,
    String,
    Utf8,
    Date,
    Datetime,
    Timestamp,
    TzDate,
    TzDatetime,
    TzTimestamp,
    Interval,
    Decimal,
    Json,
    Kson,
    Uuid,
    FIRST_PRIMITIVE = Bool,
    LAST_PRIMITIVE = Uuid,

    Void,
    Null,
    FIRST_SINGULAR = Void,
    LAST_SINGULAR = Null,

    Optional,
    List,
    Dict,
    Struct,
    Tuple,
    Variant,
    Tagged,
    FIRST_CONTAINER = Optional,
    LAST_CONTAINER = Tagged,
};

// The 24 primitive kinds, with the values of their ETypeName counterparts.
enum class EPrimitiveTypeName : int32_t
{
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Float,
    Double,
    String,
    Utf8,
    Date,
    Datetime,
    Timestamp,
    TzDate,
    TzDatetime,
    TzTimestamp,
    Interval,
    Decimal,
    Json,
    Kson,
    Uuid,
};

constexpr ETypeName ToTypeName(EPrimitiveTypeName name) noexcept
{
    return static_cast<ETypeName>(name);
}

class TType
{
    friend class ITypeFactoryInternal;

public:
    TType(const TType&) = delete;
    TType& operator=(const TType&) = delete;

    TTypePtr AsPtr() const noexcept
    {
        return TTypePtr(this);
    }

    ETypeName GetTypeName() const noexcept
    {
        return TypeName_;
    }

    bool IsPrimitive() const noexcept
    {
        return TypeName_ >= ETypeName::FIRST_PRIMITIVE && TypeName_ <= ETypeName::LAST_PRIMITIVE;
    }

    bool IsSingular() const noexcept
    {
        return TypeName_ >= ETypeName::FIRST_SINGULAR && TypeName_ <= ETypeName::LAST_SINGULAR;
    }

    bool IsContainer() const noexcept
    {
        return TypeName_ >= ETypeName::FIRST_CONTAINER && TypeName_ <= ETypeName::LAST_CONTAINER;
    }

    // Is<Kind>(), As<Kind>Raw() (fatal for another kind) and As<Kind>() per kind.
#define TI_KIND_ACCESSORS(Name) \
    bool Is##Name() const noexcept \
    { \
        return TypeName_ == ETypeName::Name; \
    } \
    const T##Name##Type* As##Name##Raw() const noexcept; \
    T##Name##TypePtr As##Name() const noexcept;
    TI_FOR_EACH_KIND(TI_KIND_ACCESSORS)
#undef TI_KIND_ACCESSORS

    // The hash of the type (see the hash functions in type.cpp), computed on first
    // use and cached. Deep types are hashed without deep recursion.
    uint64_t GetHash() const;

    // The cached hash; empty while it has not been computed. Never computes.
    TMaybe<uint64_t> GetHashRaw() const noexcept
    {
        if (HasHash_.load()) {
            return Hash_.load();
        }
        return Nothing();
    }

    // Calls visitor with the type as a pointer to its kind's class.
    template <class TVisitor>
    decltype(auto) VisitRaw(TVisitor&& visitor) const;

    // One reference more or less for a counted pointer (the owning factory is counted too).
    void Ref() const noexcept
    {
        RefImpl<true>();
    }

    void UnRef() const noexcept
    {
        UnRefImpl<true>();
    }

    // One reference more or less held by another type of the same factory.
    void RefSelf() const noexcept
    {
        RefImpl<false>();
    }

    void UnRefSelf() const noexcept
    {
        UnRefImpl<false>();
    }

    // The owner: the heap factory, another factory, or null for a static singleton.
    ITypeFactoryInternal* GetFactory() const noexcept;

    // Sets the owner right after construction.
    void SetFactory(ITypeFactoryInternal* factory) noexcept;

    // A type strictly equal to this one that factory owns (or a singleton); no
    // reference is given to the caller.
    const TType* Clone(ITypeFactoryInternal& factory) const;

    // Gives back, through factory, everything the type holds.
    void Drop(ITypeFactoryInternal& factory) noexcept;

protected:
    TType(TMaybe<uint64_t> hash, ETypeName name) noexcept;

    // Hash of the kind alone.
    uint64_t CalculateHash() const noexcept;

    // The copy of `type` in `factory`: the factory's cached equal type, or a new one made by cloner.
    template <class T, class TCloner>
    static const T* Cached(const T* type, ITypeFactoryInternal& factory, TCloner cloner);

    // Decoding of the ownership word.
    static bool IsRc(uint64_t word) noexcept
    {
        return word & 1u;
    }

    static bool IsFactory(uint64_t word) noexcept
    {
        return word != 0 && (word & 1u) == 0;
    }

    static ITypeFactoryInternal* CastToFactory(uint64_t word) noexcept
    {
        return reinterpret_cast<ITypeFactoryInternal*>(word);
    }

    static uint64_t CastFromFactory(ITypeFactoryInternal* factory) noexcept
    {
        return reinterpret_cast<uint64_t>(factory);
    }

private:
    template <bool CountFactory>
    void RefImpl() const noexcept;
    template <bool CountFactory>
    void UnRefImpl() const noexcept;

    uint64_t ComputeHash() const;

    // 0: a static singleton; odd: owned by the heap factory, 2 x count + 1; even:
    // the address of the owning factory. While a heap type is being released, the
    // word links it into the thread's list of types still to release.
    mutable std::atomic<uint64_t> SelfRefCount_;
    ETypeName TypeName_;
    mutable std::atomic<bool> HasHash_;
    mutable std::atomic<uint64_t> Hash_;

    friend void ReleaseHeapType(const TType* type) noexcept;
};

// Base of the 24 primitive kinds.
class TPrimitiveType : public TType
{
protected:
    using TType::TType;
};

// The 25 kinds without parameters: one static object each, shared by all factories,
// never counted, copied or freed.
template <class TSelf, ETypeName Name, class TBase>
class TSingletonType : public TBase
{
    friend class TType;

public:
    static const TSelf* InstanceRaw() noexcept
    {
        static const TSelf singleton;
        return &singleton;
    }

    static TIntrusiveConstPtr<TSelf> Instance() noexcept
    {
        return InstanceRaw()->AsPtr();
    }

    TIntrusiveConstPtr<TSelf> AsPtr() const noexcept
    {
        return TIntrusiveConstPtr<TSelf>(static_cast<const TSelf*>(this));
    }

    // A singleton is its own copy in every factory and holds nothing.
    const TSelf* Clone(ITypeFactoryInternal&) const noexcept
    {
        return InstanceRaw();
    }

    void Drop(ITypeFactoryInternal&) noexcept
    {
    }

protected:
    TSingletonType() noexcept
        : TBase(Nothing(), Name)
    {
    }
};

#define TI_DECLARE_SINGLETON(Name, Base) \
    class T##Name##Type final : public TSingletonType<T##Name##Type, ETypeName::Name, Base> \
    { \
        friend class TSingletonType<T##Name##Type, ETypeName::Name, Base>; \
        T##Name##Type() noexcept = default; \
    };
TI_DECLARE_SINGLETON(Bool, TPrimitiveType)
TI_DECLARE_SINGLETON(Int8, TPrimitiveType)
TI_DECLARE_SINGLETON(Int16, TPrimitiveType)
TI_DECLARE_SINGLETON(Int32, TPrimitiveType)
TI_DECLARE_SINGLETON(Int64, TPrimitiveType)
TI_DECLARE_SINGLETON(Uint8, TPrimitiveType)
TI_DECLARE_SINGLETON(Uint16, TPrimitiveType)
TI_DECLARE_SINGLETON(Uint32, TPrimitiveType)
TI_DECLARE_SINGLETON(Uint64, TPrimitiveType)
TI_DECLARE_SINGLETON(Float, TPrimitiveType)
TI_DECLARE_SINGLETON(Double, TPrimitiveType)
TI_DECLARE_SINGLETON(String, TPrimitiveType)
TI_DECLARE_SINGLETON(Utf8, TPrimitiveType)
TI_DECLARE_SINGLETON(Date, TPrimitiveType)
TI_DECLARE_SINGLETON(Datetime, TPrimitiveType)
TI_DECLARE_SINGLETON(Timestamp, TPrimitiveType)
TI_DECLARE_SINGLETON(TzDate, TPrimitiveType)
TI_DECLARE_SINGLETON(TzDatetime, TPrimitiveType)
TI_DECLARE_SINGLETON(TzTimestamp, TPrimitiveType)
TI_DECLARE_SINGLETON(Interval, TPrimitiveType)
TI_DECLARE_SINGLETON(Json, TPrimitiveType)
TI_DECLARE_SINGLETON(Kson, TPrimitiveType)
TI_DECLARE_SINGLETON(Uuid, TPrimitiveType)
TI_DECLARE_SINGLETON(Void, TType)
TI_DECLARE_SINGLETON(Null, TType)
#undef TI_DECLARE_SINGLETON

class TDecimalType final : public TPrimitiveType
{
    friend class TType;
    friend class ITypeFactoryInternal;

public:
    TDecimalTypePtr AsPtr() const noexcept
    {
        return TDecimalTypePtr(this);
    }

    uint8_t GetPrecision() const noexcept
    {
        return Precision_;
    }

    uint8_t GetScale() const noexcept
    {
        return Scale_;
    }

    // Refuses a scale greater than the precision.
    static TDecimalTypePtr Create(ITypeFactory& factory, uint8_t precision, uint8_t scale);
    static const TDecimalType* CreateRaw(ITypeFactory& factory, uint8_t precision, uint8_t scale);

private:
    TDecimalType(TMaybe<uint64_t> hash, uint8_t precision, uint8_t scale) noexcept;
    uint64_t CalculateHash() const noexcept;

public:
    // Copying into a factory and releasing (see TType).
    const TDecimalType* Clone(ITypeFactoryInternal& factory) const;
    void Drop(ITypeFactoryInternal& factory) noexcept;

private:
    uint8_t Precision_;
    uint8_t Scale_;
};

// Optional and List: one component, the item.
template <class TSelf>
class TItemType : public TType
{
    friend class TType;
    friend class ITypeFactoryInternal;

public:
    TIntrusiveConstPtr<TSelf> AsPtr() const noexcept
    {
        return TIntrusiveConstPtr<TSelf>(static_cast<const TSelf*>(this));
    }

    const TType* GetItemTypeRaw() const noexcept
    {
        return Item_;
    }

    TTypePtr GetItemType() const noexcept
    {
        return Item_->AsPtr();
    }

    static TIntrusiveConstPtr<TSelf> Create(ITypeFactory& factory, TTypePtr item);
    static const TSelf* CreateRaw(ITypeFactory& factory, const TType* item);

    // Copying into a factory and releasing (see TType).
    const TSelf* Clone(ITypeFactoryInternal& factory) const;
    void Drop(ITypeFactoryInternal& factory) noexcept;

protected:
    TItemType(TMaybe<uint64_t> hash, ETypeName name, const TType* item) noexcept
        : TType(hash, name)
        , Item_(item)
    {
    }

    uint64_t CalculateHash() const noexcept;

private:
    const TType* Item_;
};

class TOptionalType final : public TItemType<TOptionalType>
{
    friend class TItemType<TOptionalType>;
    friend class ITypeFactoryInternal;

    TOptionalType(TMaybe<uint64_t> hash, const TType* item) noexcept
        : TItemType(hash, ETypeName::Optional, item)
    {
    }
};

class TListType final : public TItemType<TListType>
{
    friend class TItemType<TListType>;
    friend class ITypeFactoryInternal;

    TListType(TMaybe<uint64_t> hash, const TType* item) noexcept
        : TItemType(hash, ETypeName::List, item)
    {
    }
};

class TDictType final : public TType
{
    friend class TType;
    friend class ITypeFactoryInternal;

public:
    TDictTypePtr AsPtr() const noexcept
    {
        return TDictTypePtr(this);
    }

    const TType* GetKeyTypeRaw() const noexcept
    {
        return Key_;
    }

    TTypePtr GetKeyType() const noexcept
    {
        return Key_->AsPtr();
    }

    const TType* GetValueTypeRaw() const noexcept
    {
        return Value_;
    }

    TTypePtr GetValueType() const noexcept
    {
        return Value_->AsPtr();
    }

    static TDictTypePtr Create(ITypeFactory& factory, TTypePtr key, TTypePtr value);
    static const TDictType* CreateRaw(ITypeFactory& factory, const TType* key, const TType* value);

private:
    TDictType(TMaybe<uint64_t> hash, const TType* key, const TType* value) noexcept;
    uint64_t CalculateHash() const noexcept;

public:
    // Copying into a factory and releasing (see TType).
    const TDictType* Clone(ITypeFactoryInternal& factory) const;
    void Drop(ITypeFactoryInternal& factory) noexcept;

private:
    const TType* Key_;
    const TType* Value_;
};

class TStructType final : public TType
{
    friend class TType;
    friend class ITypeFactoryInternal;
    friend class TStructBuilderRaw;

public:
    // A member as the struct stores it: a view of the name and the plain type.
    class TMember
    {
    public:
        TMember(TStringBuf name, const TType* type) noexcept
            : Name_(name)
            , Type_(type)
        {
        }

        TStringBuf GetName() const noexcept
        {
            return Name_;
        }

        const TType* GetTypeRaw() const noexcept
        {
            return Type_;
        }

        TTypePtr GetType() const noexcept
        {
            return Type_->AsPtr();
        }

        uint64_t Hash() const;

    private:
        TStringBuf Name_;
        const TType* Type_;
    };

    // A member that owns its name and a reference to its type.
    class TOwnedMember
    {
    public:
        TOwnedMember(TString name, TTypePtr type) noexcept
            : Name_(std::move(name))
            , Type_(std::move(type))
        {
        }

        // Valid while this object lives.
        operator TMember() const& noexcept
        {
            return TMember(Name_, Type_.Get());
        }

    private:
        TString Name_;
        TTypePtr Type_;
    };

    TStructTypePtr AsPtr() const noexcept
    {
        return TStructTypePtr(this);
    }

    TMaybe<TStringBuf> GetName() const noexcept
    {
        return Name_;
    }

    // In the order of creation.
    TArrayRef<const TMember> GetMembers() const noexcept
    {
        return Members_;
    }

    // Refuse duplicate member names.
    static TStructTypePtr Create(ITypeFactory& factory, TArrayRef<const TOwnedMember> members);
    static TStructTypePtr Create(ITypeFactory& factory, TMaybe<TStringBuf> name, TArrayRef<const TOwnedMember> members);
    static const TStructType* CreateRaw(ITypeFactory& factory, TMaybe<TStringBuf> name, TArrayRef<const TMember> members);

    // Fills sortedItems (as many slots as members) with the member positions ordered
    // by name, bytes compared unsigned; refuses duplicate names.
    static void MakeSortedMembers(TArrayRef<const TMember> members, TArrayRef<size_t> sortedItems);

private:
    TStructType(TMaybe<uint64_t> hash, TMaybe<TStringBuf> name, TArrayRef<const TMember> members,
        TArrayRef<const size_t> sortedItems) noexcept;
    uint64_t CalculateHash() const noexcept;

public:
    // Copying into a factory and releasing (see TType).
    const TStructType* Clone(ITypeFactoryInternal& factory) const;
    void Drop(ITypeFactoryInternal& factory) noexcept;

private:
    TMaybe<TStringBuf> Name_;
    TArrayRef<const TMember> Members_;
    TArrayRef<const size_t> SortedItems_;
};

class TTupleType final : public TType
{
    friend class TType;
    friend class ITypeFactoryInternal;

public:
    class TElement
    {
    public:
        TElement(const TType* type) noexcept
            : Type_(type)
        {
        }

        const TType* GetTypeRaw() const noexcept
        {
            return Type_;
        }

        TTypePtr GetType() const noexcept
        {
            return Type_->AsPtr();
        }

        uint64_t Hash() const;

    private:
        const TType* Type_;
    };

    class TOwnedElement
    {
    public:
        TOwnedElement(TTypePtr type) noexcept
            : Type_(std::move(type))
        {
        }

        operator TElement() const& noexcept
        {
            return TElement(Type_.Get());
        }

    private:
        TTypePtr Type_;
    };

    TTupleTypePtr AsPtr() const noexcept
    {
        return TTupleTypePtr(this);
    }

    TMaybe<TStringBuf> GetName() const noexcept
    {
        return Name_;
    }

    TArrayRef<const TElement> GetElements() const noexcept
    {
        return Elements_;
    }

    static TTupleTypePtr Create(ITypeFactory& factory, TArrayRef<const TOwnedElement> elements);
    static TTupleTypePtr Create(ITypeFactory& factory, TMaybe<TStringBuf> name, TArrayRef<const TOwnedElement> elements);
    static const TTupleType* CreateRaw(ITypeFactory& factory, TMaybe<TStringBuf> name, TArrayRef<const TElement> elements);

private:
    TTupleType(TMaybe<uint64_t> hash, TMaybe<TStringBuf> name, TArrayRef<const TElement> elements) noexcept;
    uint64_t CalculateHash() const noexcept;

public:
    // Copying into a factory and releasing (see TType).
    const TTupleType* Clone(ITypeFactoryInternal& factory) const;
    void Drop(ITypeFactoryInternal& factory) noexcept;

private:
    TMaybe<TStringBuf> Name_;
    TArrayRef<const TElement> Elements_;
};

class TVariantType final : public TType
{
    friend class TType;
    friend class ITypeFactoryInternal;

public:
    TVariantTypePtr AsPtr() const noexcept
    {
        return TVariantTypePtr(this);
    }

    TMaybe<TStringBuf> GetName() const noexcept
    {
        return Name_;
    }

    // The struct or tuple that lists the alternatives.
    const TType* GetUnderlyingTypeRaw() const noexcept
    {
        return Underlying_;
    }

    TTypePtr GetUnderlyingType() const noexcept
    {
        return Underlying_->AsPtr();
    }

    // Refuse an underlying type other than a struct or a tuple, and one without alternatives.
    static TVariantTypePtr Create(ITypeFactory& factory, TTypePtr underlying);
    static TVariantTypePtr Create(ITypeFactory& factory, TMaybe<TStringBuf> name, TTypePtr underlying);
    static const TVariantType* CreateRaw(ITypeFactory& factory, TMaybe<TStringBuf> name, const TType* underlying);

private:
    TVariantType(TMaybe<uint64_t> hash, TMaybe<TStringBuf> name, const TType* underlying) noexcept;
    uint64_t CalculateHash() const noexcept;

public:
    // Copying into a factory and releasing (see TType).
    const TVariantType* Clone(ITypeFactoryInternal& factory) const;
    void Drop(ITypeFactoryInternal& factory) noexcept;

private:
    TMaybe<TStringBuf> Name_;
    const TType* Underlying_;
};

class TTaggedType final : public TType
{
    friend class TType;
    friend class ITypeFactoryInternal;

public:
    TTaggedTypePtr AsPtr() const noexcept
    {
        return TTaggedTypePtr(this);
    }

    const TType* GetItemTypeRaw() const noexcept
    {
        return Item_;
    }

    TTypePtr GetItemType() const noexcept
    {
        return Item_->AsPtr();
    }

    TStringBuf GetTag() const noexcept
    {
        return Tag_;
    }

    static TTaggedTypePtr Create(ITypeFactory& factory, TTypePtr item, TStringBuf tag);
    static const TTaggedType* CreateRaw(ITypeFactory& factory, const TType* item, TStringBuf tag);

private:
    TTaggedType(TMaybe<uint64_t> hash, const TType* item, TStringBuf tag) noexcept;
    uint64_t CalculateHash() const noexcept;

public:
    // Copying into a factory and releasing (see TType).
    const TTaggedType* Clone(ITypeFactoryInternal& factory) const;
    void Drop(ITypeFactoryInternal& factory) noexcept;

private:
    const TType* Item_;
    TStringBuf Tag_;
};

template <class TVisitor>
decltype(auto) TType::VisitRaw(TVisitor&& visitor) const
{
    switch (TypeName_) {
#define TI_VISIT_CASE(Name) \
    case ETypeName::Name: \
        return std::forward<TVisitor>(visitor)(this->As##Name##Raw());
        TI_FOR_EACH_KIND(TI_VISIT_CASE)
#undef TI_VISIT_CASE
    }
    __builtin_unreachable();
}

// The types of the heap factory (type_factory.h): the parameterless kinds return
// their singletons; the others make a new type at each call.
#define TI_DECLARE_FREE_FUNCTION(Name) T##Name##TypePtr Name();
TI_FOR_EACH_PARAMETERLESS_KIND(TI_DECLARE_FREE_FUNCTION)
#undef TI_DECLARE_FREE_FUNCTION

TDecimalTypePtr Decimal(uint8_t precision, uint8_t scale);
TOptionalTypePtr Optional(TTypePtr item);
TListTypePtr List(TTypePtr item);
TDictTypePtr Dict(TTypePtr key, TTypePtr value);
TStructTypePtr Struct(TArrayRef<const TStructType::TOwnedMember> members);
TTupleTypePtr Tuple(TArrayRef<const TTupleType::TOwnedElement> elements);
TVariantTypePtr Variant(TTypePtr underlying);
TTaggedTypePtr Tagged(TTypePtr item, TStringBuf tag);

} // namespace NTi

template <>
void Out<NTi::ETypeName>(IOutputStream& out, NTi::ETypeName value);
