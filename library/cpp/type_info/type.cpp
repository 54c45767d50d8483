/*
 * Implements hashing, copying, releasing and creation for each kind of type, with the reference
 * counting they share. Creation sets up a prototype on the stack that merely borrows its parts,
 * then clones it into a factory; the clone comes from the factory's cache or takes its own strings
 * and component references. Drop gives back what Clone took. One atomic word per object holds
 * either a count, for heap types, or the owning factory. Hashes are built from the components'
 * hashes, computed on demand and stored.
 */
#include "type.h"
#include "type_factory.h"

#include <util/digest/murmur.h>
#include <util/digest/numeric.h>
#include <util/generic/vector.h>
#include <util/string/escape.h>

#include <algorithm>
#include <cstring>

namespace NTi {

namespace {

// --- hashes ------------------------------------------------------------------------

uint64_t Hash(ETypeName kind) noexcept
{
    // The kind number starts every type's hash, so a list and an optional of the same item are
    // mixed from different numbers.
    return IntHash(static_cast<uint64_t>(static_cast<int64_t>(kind)));
}

uint64_t Hash(uint64_t value, uint64_t seed) noexcept
{
    // MurmurHash reads words little-endian, as this platform stores them.
    return MurmurHash<uint64_t>(&value, sizeof(value), seed);
}

uint64_t Hash(TStringBuf text, uint64_t seed) noexcept
{
    // The length is mixed in before the bytes, so even an empty text changes the seed.
    return MurmurHash<uint64_t>(text.data(), text.size(), Hash(static_cast<uint64_t>(text.size()), seed));
}

uint64_t Hash(TMaybe<TStringBuf> name, uint64_t seed) noexcept
{
    // An absent name leaves the seed as it is. A present one adds its bytes without the length, so
    // this overload and the one for plain text give different hashes and must not be swapped.
    if (!name) {
        return seed;
    }
    return MurmurHash<uint64_t>(name->data(), name->size(), seed);
}

uint64_t SignExtend(int32_t value) noexcept
{
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

int32_t Low32(uint64_t value) noexcept
{
    // Keeps the low 32 bits as a signed number, which SignExtend then widens: 0x180000000 becomes
    // 0x80000000 and then 0xFFFFFFFF80000000. Member and element hashes are cut like this after
    // each step.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Calls f with each direct component of t, in order.
template <class F>
void ForEachComponent(const TType* t, F&& f)
{
    // A new kind with components needs a case here. Without it ComputeHash would not hash them
    // beforehand, and the kind's CalculateHash would recurse through GetHash.
    switch (t->GetTypeName()) {
        case ETypeName::Optional:
            f(t->AsOptionalRaw()->GetItemTypeRaw());
            break;
        case ETypeName::List:
            f(t->AsListRaw()->GetItemTypeRaw());
            break;
        case ETypeName::Dict:
            f(t->AsDictRaw()->GetKeyTypeRaw());
            f(t->AsDictRaw()->GetValueTypeRaw());
            break;
        case ETypeName::Struct:
            for (const auto& member : t->AsStructRaw()->GetMembers()) {
                f(member.GetTypeRaw());
            }
            break;
        case ETypeName::Tuple:
            for (const auto& element : t->AsTupleRaw()->GetElements()) {
                f(element.GetTypeRaw());
            }
            break;
        case ETypeName::Variant:
            f(t->AsVariantRaw()->GetUnderlyingTypeRaw());
            break;
        case ETypeName::Tagged:
            f(t->AsTaggedRaw()->GetItemTypeRaw());
            break;
        default:
            break;
    }
}

TString Quote(TStringBuf text)
{
    // Escaped first and then quoted, so control characters in a name cannot break up an error
    // message.
    TString result = "'";
    result += EscapeC(text.data(), text.size());
    result += "'";
    return result;
}

bool NameLess(TStringBuf a, TStringBuf b) noexcept
{
    // Unsigned bytes; a prefix sorts first. An empty name may have a null pointer,
    // which memcmp does not take even for no bytes.
    const size_t common = std::min(a.size(), b.size());
    const int c = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    return c != 0 ? c < 0 : a.size() < b.size();
}

// Heap types whose last reference went while another release runs on this thread.
// They are linked through their ownership words (no longer needed by anybody), so
// releasing a deep type costs neither stack nor memory.
thread_local TType* PendingRelease = nullptr;
// True while the outermost release on this thread runs its loop; releases nested in it only add to
// the list.
thread_local bool Releasing = false;

} // namespace

// --- the type object ---------------------------------------------------------------

TType::TType(TMaybe<uint64_t> hash, ETypeName name) noexcept
    : SelfRefCount_(0)
    , TypeName_(name)
    , HasHash_(hash.Defined())
    , Hash_(hash.GetOrElse(0))
{
}

ITypeFactoryInternal* TType::GetFactory() const noexcept
{
    const uint64_t word = SelfRefCount_.load(std::memory_order_relaxed);
    // A counted word carries no factory pointer, since heap types all belong to the one default
    // heap factory.
    if (IsRc(word)) {
        return NPrivate::GetDefaultHeapFactory();
    }
    if (IsFactory(word)) {
        return CastToFactory(word);
    }
    return nullptr;
}

void TType::SetFactory(ITypeFactoryInternal* factory) noexcept
{
    if (factory == static_cast<ITypeFactoryInternal*>(NPrivate::GetDefaultHeapFactory())) {
        // The low bit marks a counted type and each reference adds 2: 1 means no reference yet, 3
        // means one, 5 means two. For other factories the word holds the factory itself.
        SelfRefCount_.store(1, std::memory_order_release);
    } else {
        SelfRefCount_.store(CastFromFactory(factory), std::memory_order_release);
    }
}

template <bool CountFactory>
void TType::RefImpl() const noexcept
{
    // A counted type counts in its own word; a type of another factory leaves counting to that
    // factory. A word that is neither is not counted at all.
    const uint64_t word = SelfRefCount_.load(std::memory_order_relaxed);
    if (IsRc(word)) {
        SelfRefCount_.fetch_add(2, std::memory_order_acq_rel);
    } else if (IsFactory(word)) {
        ITypeFactoryInternal* factory = CastToFactory(word);
        if constexpr (CountFactory) {
            // Referencing the factory as well keeps it alive for as long as this reference to one
            // of its types exists.
            factory->Ref();
        }
        factory->RefType(const_cast<TType*>(this));
    }
}

template <bool CountFactory>
void TType::UnRefImpl() const noexcept
{
    const uint64_t word = SelfRefCount_.load(std::memory_order_relaxed);
    if (IsRc(word)) {
        // fetch_sub returns the word before the subtraction. An old value of 3 was the mark plus
        // one reference, so this was the last; an old value of 5 leaves one holder.
        if (SelfRefCount_.fetch_sub(2, std::memory_order_acq_rel) == 3) {
            ReleaseHeapType(this);
        }
    } else if (IsFactory(word)) {
        ITypeFactoryInternal* factory = CastToFactory(word);
        factory->UnRefType(const_cast<TType*>(this));
        // Comes after UnRefType, because this may be the last reference to the factory that the
        // call above still uses.
        if constexpr (CountFactory) {
            factory->UnRef();
        }
    }
}

// The template bodies are visible in this file alone, so the versions used elsewhere are
// instantiated here.
template void TType::RefImpl<true>() const noexcept;
template void TType::RefImpl<false>() const noexcept;
template void TType::UnRefImpl<true>() const noexcept;
template void TType::UnRefImpl<false>() const noexcept;

void ReleaseHeapType(const TType* type) noexcept
{
    auto* t = const_cast<TType*>(type);
    // Reached when Drop below lets go of a component's last reference. For a list of optionals,
    // dropping the list queues the optional, the list is deleted, and the loop then takes up the
    // optional.
    if (Releasing) {
        t->SelfRefCount_.store(reinterpret_cast<uint64_t>(PendingRelease), std::memory_order_relaxed);
        PendingRelease = t;
        return;
    }
    Releasing = true;
    ITypeFactoryInternal& heap = *NPrivate::GetDefaultHeapFactory();
    while (t) {
        t->Drop(heap); // components that lose their last reference join the list
        // Deleted only after Drop, which still reads the component pointers and strings in the
        // object.
        heap.Delete(t);
        t = PendingRelease;
        // Unlinked before its own Drop runs, since that may push new entries onto the list, and
        // before Delete ends the word that holds the link.
        if (t) {
            PendingRelease = reinterpret_cast<TType*>(t->SelfRefCount_.load(std::memory_order_relaxed));
        }
    }
    Releasing = false;
}

uint64_t TType::CalculateHash() const noexcept
{
    return Hash(TypeName_);
}

uint64_t TType::GetHash() const
{
    // The flag is stored after the hash, so a reader that sees it set also finds the value.
    if (HasHash_.load()) {
        return Hash_.load();
    }
    return ComputeHash();
}

uint64_t TType::ComputeHash() const
{
    const auto store = [](const TType* t) {
        // Calls the kind's own CalculateHash, which asks the components for their hashes; these
        // are stored by now, so the calls return at once.
        const uint64_t h = t->VisitRaw([](const auto* kind) { return kind->CalculateHash(); });
        // The value must come before the flag that GetHash checks. Threads racing here compute the
        // same number, so a second store changes nothing.
        t->Hash_.store(h);
        t->HasHash_.store(true);
    };
    bool componentsHashed = true;
    // When all components already have hashes, or there are none, the vector below is not needed.
    ForEachComponent(this, [&](const TType* c) { componentsHashed = componentsHashed && c->HasHash_.load(); });
    if (!componentsHashed) {
        // Components first, without recursion: a type may be nested arbitrarily deep.
        TVector<const TType*> pending;
        ForEachComponent(this, [&](const TType* c) { pending.push_back(c); });
        // A type stays on the stack until its components are hashed. For a list of optionals of
        // Int8 with no hashes stored, the optional is pushed, then Int8; Int8 is hashed and
        // popped, then the optional, and the list comes last.
        while (!pending.empty()) {
            const TType* t = pending.back();
            // A type can be queued twice, as when a dict has the same key and value type, or be
            // hashed by another thread meanwhile.
            if (t->HasHash_.load()) {
                pending.pop_back();
                continue;
            }
            const size_t before = pending.size();
            ForEachComponent(t, [&](const TType* c) {
                if (!c->HasHash_.load()) {
                    pending.push_back(c);
                }
            });
            // Nothing was pushed, so every component has its hash and this type can be hashed
            // without recursion.
            if (pending.size() == before) {
                store(t);
                pending.pop_back();
            }
        }
    }
    store(this);
    return Hash_.load();
}

const TType* TType::Clone(ITypeFactoryInternal& factory) const
{
    return VisitRaw([&factory](const auto* kind) -> const TType* { return kind->Clone(factory); });
}

void TType::Drop(ITypeFactoryInternal& factory) noexcept
{
    // The visitor receives a const pointer to the concrete kind, while that kind's Drop changes
    // the object's ownership, hence the cast.
    VisitRaw([&factory](const auto* kind) { const_cast<std::remove_cvref_t<decltype(*kind)>*>(kind)->Drop(factory); });
}

template <class T, class TCloner>
const T* TType::Cached(const T* type, ITypeFactoryInternal& factory, TCloner cloner)
{
    // On a hit the cloner never runs, so no strings are copied and no components are owned. On a
    // miss the copy is offered to the cache at once.
    const TType* result = factory.LookupCache(type);
    if (!result) {
        result = cloner();
        factory.SaveCache(result);
    }
    // The static_cast relies on the kinds being equal. GetHash stores what it computes, so
    // comparing the hashes also leaves them stored in both types.
    K_VERIFY(result->GetTypeName() == type->GetTypeName());
    K_VERIFY(result->GetHash() == type->GetHash());
    return static_cast<const T*>(result);
}

#define TI_KIND_ACCESSORS(Name) \
    const T##Name##Type* TType::As##Name##Raw() const noexcept \
    { \
        K_VERIFY(Is##Name()); \
        return static_cast<const T##Name##Type*>(this); \
    } \
    T##Name##TypePtr TType::As##Name() const noexcept \
    { \
        return As##Name##Raw()->AsPtr(); \
    }
// Gives each kind two accessors. Both are fatal on a type of another kind; the Raw one returns a
// borrowed pointer, the other a counted one.
TI_FOR_EACH_KIND(TI_KIND_ACCESSORS)
#undef TI_KIND_ACCESSORS

// --- Decimal -----------------------------------------------------------------------

TDecimalType::TDecimalType(TMaybe<uint64_t> hash, uint8_t precision, uint8_t scale) noexcept
    : TPrimitiveType(hash, ETypeName::Decimal)
    , Precision_(precision)
    , Scale_(scale)
{
}

uint64_t TDecimalType::CalculateHash() const noexcept
{
    // Mixed from the inside out: for precision 10 and scale 2, the kind, then 10, then 2. The
    // order is part of the hash value.
    return Hash(static_cast<uint64_t>(Scale_), Hash(static_cast<uint64_t>(Precision_), TType::CalculateHash()));
}

const TDecimalType* TDecimalType::Clone(ITypeFactoryInternal& factory) const
{
    return Cached(this, factory, [&]() -> const TType* {
        return factory.New<TDecimalType>(GetHashRaw(), Precision_, Scale_);
    });
}

// Two numbers stored in the object leave nothing to give back.
void TDecimalType::Drop(ITypeFactoryInternal&) noexcept
{
}

const TDecimalType* TDecimalType::CreateRaw(ITypeFactory& factory, uint8_t precision, uint8_t scale)
{
    // Equal values are accepted: scale 5 with precision 5 passes, scale 6 is refused. The message
    // casts both to int, as a uint8_t would print as a character.
    if (scale > precision) {
        kthrow TIllegalTypeException() << "decimal scale " << static_cast<int>(scale)
                                       << " should be no greater than decimal precision "
                                       << static_cast<int>(precision);
    }
    // The prototype only describes the wanted type and has no hash yet; Clone finds or makes the
    // lasting one.
    const TDecimalType prototype(Nothing(), precision, scale);
    return prototype.Clone(factory);
}

TDecimalTypePtr TDecimalType::Create(ITypeFactory& factory, uint8_t precision, uint8_t scale)
{
    return CreateRaw(factory, precision, scale)->AsPtr();
}

// --- Optional, List ----------------------------------------------------------------

template <class TSelf>
uint64_t TItemType<TSelf>::CalculateHash() const noexcept
{
    return Hash(Item_->GetHash(), TType::CalculateHash());
}

template <class TSelf>
const TSelf* TItemType<TSelf>::Clone(ITypeFactoryInternal& factory) const
{
    return Cached(static_cast<const TSelf*>(this), factory, [&]() -> const TType* {
        // Read inside the cloner, so after the cache lookup; a hash computed by then is carried
        // over into the copy.
        const TMaybe<uint64_t> hash = GetHashRaw();
        // The copy must use the pointer Own returns, which may be another object than the
        // prototype's item.
        const TType* item = factory.Own(Item_);
        return factory.New<TSelf>(hash, item);
    });
}

template <class TSelf>
void TItemType<TSelf>::Drop(ITypeFactoryInternal& factory) noexcept
{
    factory.Disown(Item_);
}

template <class TSelf>
const TSelf* TItemType<TSelf>::CreateRaw(ITypeFactory& factory, const TType* item)
{
    // Borrows the item without counting it, which suffices as the prototype ends with this call.
    const TSelf prototype(Nothing(), item);
    return prototype.Clone(factory);
}

template <class TSelf>
TIntrusiveConstPtr<TSelf> TItemType<TSelf>::Create(ITypeFactory& factory, TTypePtr item)
{
    // The by-value pointer keeps the item alive until the clone holds its own reference.
    return CreateRaw(factory, item.Get())->AsPtr();
}

// The member templates are defined in this file, so both users of the shared item code are
// instantiated here.
template class TItemType<TOptionalType>;
template class TItemType<TListType>;

// --- Dict --------------------------------------------------------------------------

TDictType::TDictType(TMaybe<uint64_t> hash, const TType* key, const TType* value) noexcept
    : TType(hash, ETypeName::Dict)
    , Key_(key)
    , Value_(value)
{
}

uint64_t TDictType::CalculateHash() const noexcept
{
    // Key before value, so swapping the two types changes what is mixed at each step.
    return Hash(Value_->GetHash(), Hash(Key_->GetHash(), TType::CalculateHash()));
}

const TDictType* TDictType::Clone(ITypeFactoryInternal& factory) const
{
    return Cached(this, factory, [&]() -> const TType* {
        const TMaybe<uint64_t> hash = GetHashRaw();
        const TType* key = factory.Own(Key_);
        const TType* value = factory.Own(Value_);
        return factory.New<TDictType>(hash, key, value);
    });
}

void TDictType::Drop(ITypeFactoryInternal& factory) noexcept
{
    // Key and value are given back separately even if they are the same type, because Clone owned
    // each of them.
    factory.Disown(Key_);
    factory.Disown(Value_);
}

const TDictType* TDictType::CreateRaw(ITypeFactory& factory, const TType* key, const TType* value)
{
    const TDictType prototype(Nothing(), key, value);
    return prototype.Clone(factory);
}

TDictTypePtr TDictType::Create(ITypeFactory& factory, TTypePtr key, TTypePtr value)
{
    return CreateRaw(factory, key.Get(), value.Get())->AsPtr();
}

// --- Struct ------------------------------------------------------------------------

uint64_t TStructType::TMember::Hash() const
{
    // Starts from another number than a tuple element does, and mixes the name before the type.
    // Each step is cut to 32 bits, so the intermediate values belong to the result.
    int32_t a = 0x10000;
    a = Low32(NTi::Hash(Name_, SignExtend(a)));
    a = Low32(NTi::Hash(Type_->GetHash(), SignExtend(a)));
    return SignExtend(a);
}

TStructType::TStructType(TMaybe<uint64_t> hash, TMaybe<TStringBuf> name, TArrayRef<const TMember> members,
    TArrayRef<const size_t> sortedItems) noexcept
    : TType(hash, ETypeName::Struct)
    , Name_(name)
    , Members_(members)
    , SortedItems_(sortedItems)
{
}

uint64_t TStructType::CalculateHash() const noexcept
{
    // Name, member count, then the members in declared order, so reordering members alters the
    // input of the hash. The sorted index follows from the members and is left out.
    uint64_t h = Hash(Name_, TType::CalculateHash());
    h = Hash(static_cast<uint64_t>(Members_.size()), h);
    for (const auto& member : Members_) {
        h = Hash(member.Hash(), h);
    }
    return h;
}

const TStructType* TStructType::Clone(ITypeFactoryInternal& factory) const
{
    return Cached(this, factory, [&]() -> const TType* {
        const TMaybe<uint64_t> hash = GetHashRaw();
        const TMaybe<TStringBuf> name = factory.AllocateStringMaybe(Name_);
        // Every member gets its own string and component reference from the factory; the views in
        // the source may point into a caller's memory.
        const auto members = factory.NewArray<TMember>(Members_.size(), [&](TMember* slot, size_t i) {
            const TStringBuf memberName = factory.AllocateString(Members_[i].GetName());
            const TType* memberType = factory.Own(Members_[i].GetTypeRaw());
            new (slot) TMember(memberName, memberType);
        });
        size_t* sorted = factory.AllocateArrayFor<size_t>(SortedItems_.size());
        // The copied members keep their order, so the sorted positions can be taken over without
        // sorting again.
        std::copy(SortedItems_.begin(), SortedItems_.end(), sorted);
        return factory.New<TStructType>(hash, name, TArrayRef<const TMember>(members.data(), members.size()),
            TArrayRef<const size_t>(sorted, SortedItems_.size()));
    });
}

void TStructType::Drop(ITypeFactoryInternal& factory) noexcept
{
    factory.FreeStringMaybe(Name_);
    // The callback gives back each member's name and type, the two things Clone acquired for it.
    factory.DeleteArray(Members_, [&](const TMember* member, size_t) {
        factory.FreeString(member->GetName());
        factory.Disown(member->GetTypeRaw());
    });
    factory.Free(const_cast<size_t*>(SortedItems_.data()));
}

void TStructType::MakeSortedMembers(TArrayRef<const TMember> members, TArrayRef<size_t> sortedItems)
{
    // The index needs one slot per member; a difference in size is fatal.
    K_VERIFY(members.size() == sortedItems.size());
    for (size_t i = 0; i < sortedItems.size(); ++i) {
        sortedItems[i] = i;
    }
    // Sorts positions and leaves the members where they are: names c, a, b give 1, 2, 0.
    std::sort(sortedItems.begin(), sortedItems.end(),
        [&](size_t a, size_t b) { return NameLess(members[a].GetName(), members[b].GetName()); });
    // Equal names are neighbours after sorting, so comparing each with the one before finds any
    // duplicate. With no member or one there is no pair to compare.
    for (size_t i = 1; i < sortedItems.size(); ++i) {
        const TStringBuf name = members[sortedItems[i]].GetName();
        if (members[sortedItems[i - 1]].GetName() == name) {
            kthrow TIllegalTypeException() << "duplicate struct item " << Quote(name);
        }
    }
}

const TStructType* TStructType::CreateRaw(ITypeFactory& factory, TMaybe<TStringBuf> name,
    TArrayRef<const TMember> members)
{
    // Sorting comes first, so a duplicate name is refused before the factory allocates anything.
    // The vector needs to last only until Clone has copied it.
    TVector<size_t> sorted(members.size());
    MakeSortedMembers(members, sorted);
    const TStructType prototype(Nothing(), name, members, sorted);
    return prototype.Clone(factory);
}

TStructTypePtr TStructType::Create(ITypeFactory& factory, TMaybe<TStringBuf> name,
    TArrayRef<const TOwnedMember> members)
{
    // Converts owning members to plain views; the caller's members keep names and types alive
    // during the call.
    TVector<TMember> views(members.begin(), members.end());
    return CreateRaw(factory, name, views)->AsPtr();
}

TStructTypePtr TStructType::Create(ITypeFactory& factory, TArrayRef<const TOwnedMember> members)
{
    return Create(factory, Nothing(), members);
}

// --- Tuple -------------------------------------------------------------------------

uint64_t TTupleType::TElement::Hash() const
{
    // Like a struct member's hash but without a name, and with its own starting number.
    int32_t a = 0x10001;
    a = Low32(NTi::Hash(Type_->GetHash(), SignExtend(a)));
    return SignExtend(a);
}

TTupleType::TTupleType(TMaybe<uint64_t> hash, TMaybe<TStringBuf> name, TArrayRef<const TElement> elements) noexcept
    : TType(hash, ETypeName::Tuple)
    , Name_(name)
    , Elements_(elements)
{
}

uint64_t TTupleType::CalculateHash() const noexcept
{
    uint64_t h = Hash(Name_, TType::CalculateHash());
    // The count goes in before the elements, so it also marks an empty tuple.
    h = Hash(static_cast<uint64_t>(Elements_.size()), h);
    for (const auto& element : Elements_) {
        h = Hash(element.Hash(), h);
    }
    return h;
}

const TTupleType* TTupleType::Clone(ITypeFactoryInternal& factory) const
{
    return Cached(this, factory, [&]() -> const TType* {
        const TMaybe<uint64_t> hash = GetHashRaw();
        const TMaybe<TStringBuf> name = factory.AllocateStringMaybe(Name_);
        const auto elements = factory.NewArray<TElement>(Elements_.size(), [&](TElement* slot, size_t i) {
            // An element consists of its type alone, so owning that type is all there is to copy.
            new (slot) TElement(factory.Own(Elements_[i].GetTypeRaw()));
        });
        return factory.New<TTupleType>(hash, name, TArrayRef<const TElement>(elements.data(), elements.size()));
    });
}

void TTupleType::Drop(ITypeFactoryInternal& factory) noexcept
{
    factory.FreeStringMaybe(Name_);
    factory.DeleteArray(Elements_, [&](const TElement* element, size_t) { factory.Disown(element->GetTypeRaw()); });
}

const TTupleType* TTupleType::CreateRaw(ITypeFactory& factory, TMaybe<TStringBuf> name,
    TArrayRef<const TElement> elements)
{
    const TTupleType prototype(Nothing(), name, elements);
    return prototype.Clone(factory);
}

TTupleTypePtr TTupleType::Create(ITypeFactory& factory, TMaybe<TStringBuf> name,
    TArrayRef<const TOwnedElement> elements)
{
    TVector<TElement> views(elements.begin(), elements.end());
    return CreateRaw(factory, name, views)->AsPtr();
}

TTupleTypePtr TTupleType::Create(ITypeFactory& factory, TArrayRef<const TOwnedElement> elements)
{
    return Create(factory, Nothing(), elements);
}

// --- Variant -----------------------------------------------------------------------

TVariantType::TVariantType(TMaybe<uint64_t> hash, TMaybe<TStringBuf> name, const TType* underlying) noexcept
    : TType(hash, ETypeName::Variant)
    , Name_(name)
    , Underlying_(underlying)
{
}

uint64_t TVariantType::CalculateHash() const noexcept
{
    // Name first, then the struct or tuple, whose own hash covers the alternatives.
    return Hash(Underlying_->GetHash(), Hash(Name_, TType::CalculateHash()));
}

const TVariantType* TVariantType::Clone(ITypeFactoryInternal& factory) const
{
    return Cached(this, factory, [&]() -> const TType* {
        const TMaybe<uint64_t> hash = GetHashRaw();
        const TMaybe<TStringBuf> name = factory.AllocateStringMaybe(Name_);
        const TType* underlying = factory.Own(Underlying_);
        return factory.New<TVariantType>(hash, name, underlying);
    });
}

void TVariantType::Drop(ITypeFactoryInternal& factory) noexcept
{
    factory.FreeStringMaybe(Name_);
    factory.Disown(Underlying_);
}

const TVariantType* TVariantType::CreateRaw(ITypeFactory& factory, TMaybe<TStringBuf> name,
    const TType* underlying)
{
    bool empty;
    // Both accepted kinds assign empty and the default case throws, so it has a value below. A
    // list, for example, is refused with its kind named in the message.
    switch (underlying->GetTypeName()) {
        case ETypeName::Struct:
            empty = underlying->AsStructRaw()->GetMembers().empty();
            break;
        case ETypeName::Tuple:
            empty = underlying->AsTupleRaw()->GetElements().empty();
            break;
        default:
            kthrow TIllegalTypeException() << "variants can only contain structs and tuples, got "
                                           << underlying->GetTypeName() << " instead";
    }
    if (empty) {
        kthrow TIllegalTypeException() << "variant should contain at least one alternative";
    }
    // The underlying type is borrowed here; Clone takes the reference that Drop later gives back.
    const TVariantType prototype(Nothing(), name, underlying);
    return prototype.Clone(factory);
}

TVariantTypePtr TVariantType::Create(ITypeFactory& factory, TMaybe<TStringBuf> name, TTypePtr underlying)
{
    return CreateRaw(factory, name, underlying.Get())->AsPtr();
}

TVariantTypePtr TVariantType::Create(ITypeFactory& factory, TTypePtr underlying)
{
    return Create(factory, Nothing(), std::move(underlying));
}

// --- Tagged ------------------------------------------------------------------------

TTaggedType::TTaggedType(TMaybe<uint64_t> hash, const TType* item, TStringBuf tag) noexcept
    : TType(hash, ETypeName::Tagged)
    , Item_(item)
    , Tag_(tag)
{
}

uint64_t TTaggedType::CalculateHash() const noexcept
{
    // The tag is mixed before the item, although the constructor takes the item first. It uses the
    // overload that includes the length, so an empty tag counts too.
    return Hash(Item_->GetHash(), Hash(Tag_, TType::CalculateHash()));
}

const TTaggedType* TTaggedType::Clone(ITypeFactoryInternal& factory) const
{
    return Cached(this, factory, [&]() -> const TType* {
        const TMaybe<uint64_t> hash = GetHashRaw();
        const TType* item = factory.Own(Item_);
        const TStringBuf tag = factory.AllocateString(Tag_);
        return factory.New<TTaggedType>(hash, item, tag);
    });
}

void TTaggedType::Drop(ITypeFactoryInternal& factory) noexcept
{
    factory.FreeString(Tag_);
    factory.Disown(Item_);
}

const TTaggedType* TTaggedType::CreateRaw(ITypeFactory& factory, const TType* item, TStringBuf tag)
{
    // Points at the caller's tag text, which Clone copies into the factory before this returns.
    const TTaggedType prototype(Nothing(), item, tag);
    return prototype.Clone(factory);
}

TTaggedTypePtr TTaggedType::Create(ITypeFactory& factory, TTypePtr item, TStringBuf tag)
{
    return CreateRaw(factory, item.Get(), tag)->AsPtr();
}

// --- free functions ----------------------------------------------------------------

#define TI_DEFINE_FREE_FUNCTION(Name) \
    T##Name##TypePtr Name() \
    { \
        return NPrivate::GetDefaultHeapFactory()->Name(); \
    }
// These functions create in the default heap factory, so each result is counted by itself and
// needs no pool to stay alive.
TI_FOR_EACH_PARAMETERLESS_KIND(TI_DEFINE_FREE_FUNCTION)
#undef TI_DEFINE_FREE_FUNCTION

TDecimalTypePtr Decimal(uint8_t precision, uint8_t scale)
{
    return NPrivate::GetDefaultHeapFactory()->Decimal(precision, scale);
}

TOptionalTypePtr Optional(TTypePtr item)
{
    return NPrivate::GetDefaultHeapFactory()->Optional(std::move(item));
}

TListTypePtr List(TTypePtr item)
{
    return NPrivate::GetDefaultHeapFactory()->List(std::move(item));
}

TDictTypePtr Dict(TTypePtr key, TTypePtr value)
{
    return NPrivate::GetDefaultHeapFactory()->Dict(std::move(key), std::move(value));
}

TStructTypePtr Struct(TArrayRef<const TStructType::TOwnedMember> members)
{
    return NPrivate::GetDefaultHeapFactory()->Struct(members);
}

TTupleTypePtr Tuple(TArrayRef<const TTupleType::TOwnedElement> elements)
{
    return NPrivate::GetDefaultHeapFactory()->Tuple(elements);
}

TVariantTypePtr Variant(TTypePtr underlying)
{
    return NPrivate::GetDefaultHeapFactory()->Variant(std::move(underlying));
}

TTaggedTypePtr Tagged(TTypePtr item, TStringBuf tag)
{
    return NPrivate::GetDefaultHeapFactory()->Tagged(std::move(item), tag);
}

} // namespace NTi

// The table is indexed by the enum's value, so its order has to follow the enumerators: 0 prints
// Bool, 20 Decimal, 32 Tagged. A new kind needs its name at the matching place.
template <>
void Out<NTi::ETypeName>(IOutputStream& out, NTi::ETypeName value)
{
    // Each kind's own name, never a group marker's (the markers share their values).
    static constexpr const char* names[] = {"Bool", "Int8", "Int16", "Int32", "Int64", "Uint8", "Uint16", "Uint32",
        "Uint64", "Float", "Double", "String", "Utf8", "Date", "Datetime", "Timestamp", "TzDate", "TzDatetime",
        "TzTimestamp", "Interval", "Decimal", "Json", "Kson", "Uuid", "Void", "Null", "Optional", "List", "Dict",
        "Struct", "Tuple", "Variant", "Tagged"};
    const auto index = static_cast<int32_t>(value);
    // Rejects values cast from unknown numbers before they index outside the table.
    if (index < 0 || static_cast<size_t>(index) >= std::size(names)) {
        throw kexception() << "Undefined value " << index << " in NTi::ETypeName. ";
    }
    out << names[index];
}
