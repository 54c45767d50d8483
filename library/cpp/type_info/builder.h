#pragma once

// Builders assemble a struct, a tuple, a variant or a tagged type piece by piece in
// a pool factory, for callers that learn the pieces one at a time (the KSON type
// reader). Names and tags are copied into the factory and component types adopted
// into it as soon as they arrive; a build constructs the type in the factory
// directly, bypassing its type cache, without a hash, and without the variant's
// rules (an empty builder gives a variant without alternatives).
//
//   NTi::TStructBuilderRaw b(*pool);
//   b.AddMemberName("a").AddMemberType(NTi::TBoolType::InstanceRaw()).AddMember();
//   const NTi::TStructType* s = b.BuildRaw();
//
// A builder is valid as long as its factory and is used by one thread at a time.

#include "type_factory.h"

#include <util/generic/vector.h>

namespace NTi {

class TStructBuilderRaw
{
public:
    explicit TStructBuilderRaw(IPoolTypeFactory& factory) noexcept;
    TStructBuilderRaw(TStructBuilderRaw&&) noexcept = default;
    TStructBuilderRaw& operator=(TStructBuilderRaw&&) noexcept = default;

    TStructBuilderRaw& AddMemberName(TStringBuf name) &;
    TStructBuilderRaw& DiscardMemberName() & noexcept;
    bool HasMemberName() const noexcept;
    TStructBuilderRaw& AddMemberType(const TType* type) &;
    TStructBuilderRaw& DiscardMemberType() & noexcept;
    bool HasMemberType() const noexcept;
    bool CanAddMember() const noexcept;
    TStructBuilderRaw& AddMember() &;
    TStructBuilderRaw& DiscardMember() & noexcept;

    // Refuse duplicate member names.
    const TStructType* BuildRaw();
    const TVariantType* BuildVariantRaw();

private:
    const TStructType* DoBuildRaw(TMaybe<TStringBuf> name);

    IPoolTypeFactory* Factory_;
    TMaybe<TStringBuf> Name_;
    TVector<TStructType::TMember> Members_;
    TMaybe<TStringBuf> PendingMemberName_;
    TMaybe<const TType*> PendingMemberType_;
};

class TTupleBuilderRaw
{
public:
    explicit TTupleBuilderRaw(IPoolTypeFactory& factory) noexcept;
    TTupleBuilderRaw(TTupleBuilderRaw&&) noexcept = default;
    TTupleBuilderRaw& operator=(TTupleBuilderRaw&&) noexcept = default;

    TTupleBuilderRaw& AddElementType(const TType* type) &;
    TTupleBuilderRaw& DiscardElementType() & noexcept;
    bool HasElementType() const noexcept;
    bool CanAddElement() const noexcept;
    TTupleBuilderRaw& AddElement() &;
    TTupleBuilderRaw& DiscardElement() & noexcept;

    const TTupleType* BuildRaw();
    const TVariantType* BuildVariantRaw();

private:
    const TTupleType* DoBuildRaw(TMaybe<TStringBuf> name);

    IPoolTypeFactory* Factory_;
    TMaybe<TStringBuf> Name_;
    TVector<TTupleType::TElement> Elements_;
    TMaybe<const TType*> PendingElementType_;
};

class TTaggedBuilderRaw
{
public:
    explicit TTaggedBuilderRaw(IPoolTypeFactory& factory) noexcept;
    TTaggedBuilderRaw(TTaggedBuilderRaw&&) noexcept = default;
    TTaggedBuilderRaw& operator=(TTaggedBuilderRaw&&) noexcept = default;

    TTaggedBuilderRaw& SetTag(TStringBuf tag) &;
    bool HasTag() const noexcept;
    TTaggedBuilderRaw& SetItem(const TType* item) &;
    bool HasItem() const noexcept;
    TMaybe<const TType*> GetItem() const noexcept;
    bool CanBuild() const noexcept;

    const TTaggedType* BuildRaw();

private:
    IPoolTypeFactory* Factory_;
    TMaybe<TStringBuf> Tag_;
    TMaybe<const TType*> Item_;
};

} // namespace NTi
