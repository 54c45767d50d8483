/*
 * Collects the pieces of a type in pending slots and lists, then constructs the type in a pool
 * factory. Adding a piece first puts it into the factory, so the builder keeps only views and
 * pointers. Completing a member or element moves it from the pending slots to the list. A build
 * copies the list into factory arrays and leaves the builder unchanged, so building can be
 * repeated or continued with more pieces.
 */
#include "builder.h"

namespace NTi {

// --- struct ------------------------------------------------------------------------

TStructBuilderRaw::TStructBuilderRaw(IPoolTypeFactory& factory) noexcept
    : Factory_(&factory)
{
}

// A second call before AddMember replaces the pending name. An empty name still counts as present,
// since the check is for a defined value.
TStructBuilderRaw& TStructBuilderRaw::AddMemberName(TStringBuf name) &
{
    PendingMemberName_ = Factory_->AllocateString(name);
    return *this;
}

TStructBuilderRaw& TStructBuilderRaw::DiscardMemberName() & noexcept
{
    PendingMemberName_.Clear();
    return *this;
}

bool TStructBuilderRaw::HasMemberName() const noexcept
{
    return PendingMemberName_.Defined();
}

// Own may return another pointer than the one given, so later steps must use the pending pointer
// and not the argument.
TStructBuilderRaw& TStructBuilderRaw::AddMemberType(const TType* type) &
{
    PendingMemberType_ = Factory_->Own(type);
    return *this;
}

TStructBuilderRaw& TStructBuilderRaw::DiscardMemberType() & noexcept
{
    PendingMemberType_.Clear();
    return *this;
}

bool TStructBuilderRaw::HasMemberType() const noexcept
{
    return PendingMemberType_.Defined();
}

bool TStructBuilderRaw::CanAddMember() const noexcept
{
    return HasMemberName() && HasMemberType();
}

// Fatal unless both halves are pending. Clearing both afterwards keeps the next member from
// picking up an old name or type.
TStructBuilderRaw& TStructBuilderRaw::AddMember() &
{
    K_VERIFY(CanAddMember());
    Members_.emplace_back(*PendingMemberName_, *PendingMemberType_);
    return DiscardMember();
}

TStructBuilderRaw& TStructBuilderRaw::DiscardMember() & noexcept
{
    DiscardMemberName();
    return DiscardMemberType();
}

// The members are copied into a factory array because the type only keeps a view, and Members_
// belongs to the builder and may move as it grows. Sorting throws on a duplicate name before the
// type is constructed. For members b, a the index array becomes 1, 0.
const TStructType* TStructBuilderRaw::DoBuildRaw(TMaybe<TStringBuf> name)
{
    const size_t n = Members_.size();
    const auto members = Factory_->NewArray<TStructType::TMember>(
        n, [&](TStructType::TMember* slot, size_t i) { new (slot) TStructType::TMember(Members_[i]); });
    size_t* sorted = Factory_->AllocateArrayFor<size_t>(n);
    TStructType::MakeSortedMembers(TArrayRef<const TStructType::TMember>(members.data(), n), TArrayRef<size_t>(sorted, n));
    return Factory_->New<TStructType>(Nothing(), name, TArrayRef<const TStructType::TMember>(members.data(), n),
        TArrayRef<const size_t>(sorted, n));
}

const TStructType* TStructBuilderRaw::BuildRaw()
{
    return DoBuildRaw(Name_);
}

const TVariantType* TStructBuilderRaw::BuildVariantRaw()
{
    // The struct stays unnamed; the name goes to the variant around it.
    const TStructType* underlying = DoBuildRaw(Nothing());
    // The variant's constructor only stores the pointer, so the reference on the new struct is
    // taken here.
    underlying->RefSelf();
    return Factory_->New<TVariantType>(Nothing(), Name_, static_cast<const TType*>(underlying));
}

// --- tuple -------------------------------------------------------------------------

TTupleBuilderRaw::TTupleBuilderRaw(IPoolTypeFactory& factory) noexcept
    : Factory_(&factory)
{
}

TTupleBuilderRaw& TTupleBuilderRaw::AddElementType(const TType* type) &
{
    PendingElementType_ = Factory_->Own(type);
    return *this;
}

TTupleBuilderRaw& TTupleBuilderRaw::DiscardElementType() & noexcept
{
    PendingElementType_.Clear();
    return *this;
}

bool TTupleBuilderRaw::HasElementType() const noexcept
{
    return PendingElementType_.Defined();
}

// An element has no name, so a pending type alone completes it.
bool TTupleBuilderRaw::CanAddElement() const noexcept
{
    return HasElementType();
}

TTupleBuilderRaw& TTupleBuilderRaw::AddElement() &
{
    K_VERIFY(CanAddElement());
    Elements_.emplace_back(*PendingElementType_);
    return DiscardElement();
}

TTupleBuilderRaw& TTupleBuilderRaw::DiscardElement() & noexcept
{
    return DiscardElementType();
}

// Elements are identified by position, so unlike a struct this needs neither a sorted index nor a
// search for duplicates.
const TTupleType* TTupleBuilderRaw::DoBuildRaw(TMaybe<TStringBuf> name)
{
    const size_t n = Elements_.size();
    const auto elements = Factory_->NewArray<TTupleType::TElement>(
        n, [&](TTupleType::TElement* slot, size_t i) { new (slot) TTupleType::TElement(Elements_[i]); });
    return Factory_->New<TTupleType>(Nothing(), name, TArrayRef<const TTupleType::TElement>(elements.data(), n));
}

const TTupleType* TTupleBuilderRaw::BuildRaw()
{
    return DoBuildRaw(Name_);
}

const TVariantType* TTupleBuilderRaw::BuildVariantRaw()
{
    const TTupleType* underlying = DoBuildRaw(Nothing());
    underlying->RefSelf();
    return Factory_->New<TVariantType>(Nothing(), Name_, static_cast<const TType*>(underlying));
}

// --- tagged ------------------------------------------------------------------------

TTaggedBuilderRaw::TTaggedBuilderRaw(IPoolTypeFactory& factory) noexcept
    : Factory_(&factory)
{
}

TTaggedBuilderRaw& TTaggedBuilderRaw::SetTag(TStringBuf tag) &
{
    Tag_ = Factory_->AllocateString(tag);
    return *this;
}

bool TTaggedBuilderRaw::HasTag() const noexcept
{
    return Tag_.Defined();
}

TTaggedBuilderRaw& TTaggedBuilderRaw::SetItem(const TType* item) &
{
    Item_ = Factory_->Own(item);
    return *this;
}

bool TTaggedBuilderRaw::HasItem() const noexcept
{
    return Item_.Defined();
}

// Gives the pointer adopted by the factory, which may differ from the one passed to SetItem;
// undefined until an item is set.
TMaybe<const TType*> TTaggedBuilderRaw::GetItem() const noexcept
{
    return Item_;
}

bool TTaggedBuilderRaw::CanBuild() const noexcept
{
    return HasTag() && HasItem();
}

// Tag and item stay in place afterwards, so a second call constructs another type from the same
// pieces.
const TTaggedType* TTaggedBuilderRaw::BuildRaw()
{
    K_VERIFY(CanBuild());
    return Factory_->New<TTaggedType>(Nothing(), *Item_, *Tag_);
}

} // namespace NTi
