/*
 * Supplies the throwing lookups of map and list nodes and the typed reads of scalar nodes. Each
 * lookup wraps a non-throwing counterpart and turns its empty result into an error. A typed read
 * first checks the node's kind against the set accepted for the requested C++ type, then fetches
 * the value, converting between numeric kinds where needed. The accepted sets and their printable
 * forms are built once and shared by later reads.
 */
#include "node.h"

#include "checked_integral_cast.h"
#include "exception_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/string/string_builder.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

std::optional<int> TryAdjustChildIndex(int index, int childCount)
{
    // A negative index counts back from the end: with 3 children, -1 becomes 2, while -4 becomes
    // -1 and is rejected below. With no children, every index is rejected.
    int adjustedIndex = index >= 0 ? index : index + childCount;
    if (adjustedIndex < 0 || adjustedIndex >= childCount) {
        return std::nullopt;
    }
    return adjustedIndex;
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// Being noreturn, it tells the compiler that the dereference after a failed check in the callers
// is unreachable.
[[noreturn]] void ThrowNotAChild()
{
    THROW_ERROR_EXCEPTION("Node is not a child");
}

} // namespace

INodePtr IMapNode::GetChildOrThrow(const TString& key) const
{
    auto child = FindChild(key);
    if (!child) {
        ThrowNoSuchChildKey(IConstNodePtr(this), key);
    }
    return child;
}

TString IMapNode::GetChildKeyOrThrow(const IConstNodePtr& child)
{
    auto key = FindChildKey(child);
    if (!key) {
        ThrowNotAChild();
    }
    // The optional is a local, so its string can be moved out instead of copied.
    return std::move(*key);
}

INodePtr IListNode::GetChildOrThrow(int index) const
{
    // The index goes to the lookup as given; no adjustment of negative values happens here.
    auto child = FindChild(index);
    if (!child) {
        ThrowNoSuchChildIndex(IConstNodePtr(this), index);
    }
    return child;
}

int IListNode::GetChildIndexOrThrow(const IConstNodePtr& child)
{
    auto index = FindChildIndex(child);
    if (!index) {
        ThrowNotAChild();
    }
    return *index;
}

int IListNode::AdjustChildIndexOrThrow(int index) const
{
    auto adjustedIndex = TryAdjustChildIndex(index, GetChildCount());
    if (!adjustedIndex) {
        // The error carries the index the caller passed, not the adjusted one.
        ThrowNoSuchChildIndex(IConstNodePtr(this), index);
    }
    return *adjustedIndex;
}

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

namespace {

// Works on any iterable of node types and keeps its iteration order; an empty range gives "{}".
template <class TRange>
TString FormatTypes(const TRange& types)
{
    TStringBuilder builder;
    builder.AppendChar('{');
    bool first = true;
    for (auto type : types) {
        if (!first) {
            builder.AppendString(", ");
        }
        first = false;
        builder.AppendFormat("%Qlv", type);
    }
    builder.AppendChar('}');
    return builder.Flush();
}

} // namespace

TString GetSetStringRepresentation(const THashSet<ENodeType>& types)
{
    // The order of the names follows the hash set's iteration, so it is unspecified.
    return FormatTypes(types);
}

namespace {

// The accepted kinds of one typed read and their text, listed in the order the text
// shows them.
class TSupportedTypes
{
public:
    explicit TSupportedTypes(std::initializer_list<ENodeType> types)
        : Types_(types)
        , Text_(FormatTypes(types))
    { }

    const THashSet<ENodeType>& Types() const
    {
        return Types_;
    }

    const TString& Text() const
    {
        return Text_;
    }

private:
    const THashSet<ENodeType> Types_;
    const TString Text_;
};

const TSupportedTypes& StringTypes()
{
    // A function-local static is initialized on first use, thread-safely, so the references handed
    // out stay valid across calls.
    static const TSupportedTypes types{ENodeType::String};
    return types;
}

const TSupportedTypes& IntegerTypes()
{
    // Both signednesses are accepted by kind alone; whether the value fits is decided later, in
    // GetValue.
    static const TSupportedTypes types{ENodeType::Int64, ENodeType::Uint64};
    return types;
}

const TSupportedTypes& DoubleTypes()
{
    static const TSupportedTypes types{ENodeType::Int64, ENodeType::Uint64, ENodeType::Double};
    return types;
}

const TSupportedTypes& BooleanTypes()
{
    static const TSupportedTypes types{ENodeType::Boolean};
    return types;
}

template <class T>
void ValidateScalarNodeType(const IConstNodePtr& node)
{
    ValidateNodeType(
        node,
        TScalarTypeTraits<T>::GetGetValueSupportedTypes(),
        TScalarTypeTraits<T>::GetGetValueSupportedTypesStringRepresentation());
}

} // namespace

// Takes the C++ type and the name of the accessor function, which the generated methods call each
// time. Both methods draw on the same object, so the set and its text cannot diverge.
#define ZR_DETAIL_DEFINE_SUPPORTED_TYPES(type, supportedTypes) \
    const THashSet<ENodeType>& TScalarTypeTraits<type>::GetGetValueSupportedTypes() \
    { \
        return supportedTypes().Types(); \
    } \
\
    const TString& TScalarTypeTraits<type>::GetGetValueSupportedTypesStringRepresentation() \
    { \
        return supportedTypes().Text(); \
    }

ZR_DETAIL_DEFINE_SUPPORTED_TYPES(TString, StringTypes)
ZR_DETAIL_DEFINE_SUPPORTED_TYPES(int64_t, IntegerTypes)
ZR_DETAIL_DEFINE_SUPPORTED_TYPES(uint64_t, IntegerTypes)
ZR_DETAIL_DEFINE_SUPPORTED_TYPES(double, DoubleTypes)
ZR_DETAIL_DEFINE_SUPPORTED_TYPES(bool, BooleanTypes)

#undef ZR_DETAIL_DEFINE_SUPPORTED_TYPES

const TString& TScalarTypeTraits<TString>::GetValue(const IConstNodePtr& node)
{
    // The kind check comes before AsString, so a mismatch is reported with the list of accepted
    // kinds.
    ValidateScalarNodeType<TString>(node);
    return node->AsString()->GetValue();
}

int64_t TScalarTypeTraits<int64_t>::GetValue(const IConstNodePtr& node)
{
    ValidateScalarNodeType<int64_t>(node);
    if (node->GetType() == ENodeType::Int64) {
        return node->AsInt64()->GetValue();
    }
    // Only Uint64 remains here. Values above 2^63 - 1 have no int64_t equivalent, hence a checked
    // cast instead of a plain one.
    return CheckedIntegralCast<int64_t>(node->AsUint64()->GetValue());
}

uint64_t TScalarTypeTraits<uint64_t>::GetValue(const IConstNodePtr& node)
{
    ValidateScalarNodeType<uint64_t>(node);
    if (node->GetType() == ENodeType::Uint64) {
        return node->AsUint64()->GetValue();
    }
    // Only Int64 remains here; a negative value such as -1 cannot be represented, while 5 converts
    // unchanged.
    return CheckedIntegralCast<uint64_t>(node->AsInt64()->GetValue());
}

double TScalarTypeTraits<double>::GetValue(const IConstNodePtr& node)
{
    ValidateScalarNodeType<double>(node);
    switch (node->GetType()) {
        case ENodeType::Int64:
            // Integers beyond 2^53 in magnitude may be rounded: 2^53 + 1 has no exact double.
            return static_cast<double>(node->AsInt64()->GetValue());
        case ENodeType::Uint64:
            return static_cast<double>(node->AsUint64()->GetValue());
        // Validation leaves Double as the only other kind; widening DoubleTypes would need a new
        // case here.
        default:
            return node->AsDouble()->GetValue();
    }
}

bool TScalarTypeTraits<bool>::GetValue(const IConstNodePtr& node)
{
    ValidateScalarNodeType<bool>(node);
    return node->AsBoolean()->GetValue();
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
