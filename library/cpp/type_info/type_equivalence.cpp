/*
 * Decides whether two types match by working through a stack of pairs. The loop pops a pair,
 * settles the cheap cases, then dispatches on the concrete kind to an overload that compares that
 * kind's own attributes and pushes its child pairs. A mismatch ends the walk at once, while an
 * emptied stack means equal. The public functors forward to this loop or to the type's hash, so
 * together they can key a hash set.
 */
#include "type_equivalence.h"

#include <util/generic/vector.h>

#include <array>

namespace NTi::NEq {

namespace {

// The pairs of child types still to compare: a few inline, the rest on the heap.
class TPairStack
{
public:
    void Push(const TType* lhs, const TType* rhs)
    {
        // Size_ counts both stores, so the heap is touched just when the inline slots are full:
        // the 33rd pending pair becomes Spill_[0].
        if (Size_ < Inline_.size()) {
            Inline_[Size_] = {lhs, rhs};
        } else {
            Spill_.push_back({lhs, rhs});
        }
        ++Size_;
    }

    bool Pop(const TType*& lhs, const TType*& rhs) noexcept
    {
        if (Size_ == 0) {
            return false;
        }
        --Size_;
        // Size_ is already lowered and so indexes the top pair: 33 pending becomes 32, past the
        // inline slots, and Spill_ supplies it. The reference points into that storage, so both
        // pointers must be copied out before pop_back.
        const auto& top = Size_ < Inline_.size() ? Inline_[Size_] : Spill_.back();
        lhs = top.first;
        rhs = top.second;
        if (Size_ >= Inline_.size()) {
            Spill_.pop_back();
        }
        return true;
    }

private:
    std::array<std::pair<const TType*, const TType*>, 32> Inline_;
    TVector<std::pair<const TType*, const TType*>> Spill_;
    size_t Size_ = 0;
};

bool NamesEqual(TMaybe<TStringBuf> lhs, TMaybe<TStringBuf> rhs) noexcept
{
    // An absent name differs from an empty one: Nothing() equals just Nothing().
    return lhs == rhs;
}

// The per-kind rows: they compare the kind's own attributes and hand every pair of
// child types back to the walk (pushed last first, so that they are compared in order).
bool StrictlyEqual(const TDecimalType& lhs, const TDecimalType& rhs, TPairStack&) noexcept
{
    return lhs.GetPrecision() == rhs.GetPrecision() && lhs.GetScale() == rhs.GetScale();
}

bool StrictlyEqual(const TOptionalType& lhs, const TOptionalType& rhs, TPairStack& stack)
{
    stack.Push(lhs.GetItemTypeRaw(), rhs.GetItemTypeRaw());
    return true;
}

bool StrictlyEqual(const TListType& lhs, const TListType& rhs, TPairStack& stack)
{
    stack.Push(lhs.GetItemTypeRaw(), rhs.GetItemTypeRaw());
    return true;
}

bool StrictlyEqual(const TDictType& lhs, const TDictType& rhs, TPairStack& stack)
{
    stack.Push(lhs.GetValueTypeRaw(), rhs.GetValueTypeRaw());
    stack.Push(lhs.GetKeyTypeRaw(), rhs.GetKeyTypeRaw());
    return true;
}

bool StrictlyEqual(const TStructType& lhs, const TStructType& rhs, TPairStack& stack)
{
    if (!NamesEqual(lhs.GetName(), rhs.GetName())) {
        return false;
    }
    const auto l = lhs.GetMembers();
    const auto r = rhs.GetMembers();
    if (l.size() != r.size()) {
        return false;
    }
    for (size_t i = 0; i < l.size(); ++i) {
        if (l[i].GetName() != r[i].GetName()) {
            return false;
        }
    }
    // Testing i before lowering it lets the unsigned index stop at zero: three members are pushed
    // as 2, 1, 0, and an empty struct pushes nothing.
    for (size_t i = l.size(); i-- > 0;) {
        stack.Push(l[i].GetTypeRaw(), r[i].GetTypeRaw());
    }
    return true;
}

bool StrictlyEqual(const TTupleType& lhs, const TTupleType& rhs, TPairStack& stack)
{
    if (!NamesEqual(lhs.GetName(), rhs.GetName())) {
        return false;
    }
    const auto l = lhs.GetElements();
    const auto r = rhs.GetElements();
    if (l.size() != r.size()) {
        return false;
    }
    for (size_t i = l.size(); i-- > 0;) {
        stack.Push(l[i].GetTypeRaw(), r[i].GetTypeRaw());
    }
    return true;
}

bool StrictlyEqual(const TVariantType& lhs, const TVariantType& rhs, TPairStack& stack)
{
    if (!NamesEqual(lhs.GetName(), rhs.GetName())) {
        return false;
    }
    stack.Push(lhs.GetUnderlyingTypeRaw(), rhs.GetUnderlyingTypeRaw());
    return true;
}

bool StrictlyEqual(const TTaggedType& lhs, const TTaggedType& rhs, TPairStack& stack)
{
    if (lhs.GetTag() != rhs.GetTag()) {
        return false;
    }
    stack.Push(lhs.GetItemTypeRaw(), rhs.GetItemTypeRaw());
    return true;
}

// Parameterless kinds: the kind alone decides.
template <class T>
bool StrictlyEqual(const T&, const T&, TPairStack&) noexcept
{
    return true;
}

// The entry point: the identity shortcut, null, the hashes and the kinds at every level.
bool StrictlyEqual(const TType* lhs, const TType* rhs) noexcept
{
    TPairStack stack;
    stack.Push(lhs, rhs);
    while (stack.Pop(lhs, rhs)) {
        // Must come before the null test: it accepts two nulls, so a null found below has a
        // non-null partner.
        if (lhs == rhs) {
            continue;
        }
        if (!lhs || !rhs) {
            return false;
        }
        // Different hashes prove a difference; equal ones may collide, so the comparison goes on.
        if (lhs->GetHash() != rhs->GetHash()) {
            return false;
        }
        // Matching kinds are what make the cast of rhs to the concrete class of lhs valid below.
        if (lhs->GetTypeName() != rhs->GetTypeName()) {
            return false;
        }
        const bool equal = lhs->VisitRaw([rhs, &stack](const auto* l) {
            using TKind = std::remove_cvref_t<decltype(*l)>;
            const auto* r = static_cast<const TKind*>(rhs);
            return StrictlyEqual(*l, *r, stack);
        });
        if (!equal) {
            return false;
        }
    }
    return true;
}

} // namespace

bool TStrictlyEqual::operator()(const TType* lhs, const TType* rhs) const noexcept
{
    return StrictlyEqual(lhs, rhs);
}

bool TStrictlyEqual::operator()(TTypePtr lhs, TTypePtr rhs) const noexcept
{
    return StrictlyEqual(lhs.Get(), rhs.Get());
}

size_t TStrictlyEqualHash::operator()(const TType* type) const noexcept
{
    // Equal types must hash alike, and null, which equals null, gets a fixed value.
    return type ? type->GetHash() : 0;
}

} // namespace NTi::NEq
