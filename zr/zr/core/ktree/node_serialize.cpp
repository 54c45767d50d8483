/*
 * Converts between nodes, KSON events and plain values. A tree is written by one visit over the
 * node; in the other direction, the cursor overloads replay events into a builder over the
 * in-memory factory and take the finished tree. The readers of plain values switch on the node's
 * kind where several kinds are accepted, and leave the rest to the As casts or an explicit error.
 * Integer and duration readers share the range checks in the unnamed namespace. Nothing here keeps
 * state between calls.
 */
#include "node_serialize.h"
#include "ephemeral_node_factory.h"
#include "checked_integral_cast.h"
#include "tree_visitor.h"

#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/string/bool_text.h>

#include <cmath>
#include <limits>

namespace NZR::NKTree {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

void Serialize(const INode& value, IKsonConsumer* consumer)
{
    // The temporary pointer holds a reference during the visit, so the value must be a node
    // managed by reference counting, not an object on the stack.
    VisitTree(
        INodePtr(const_cast<INode*>(&value)),
        consumer,
        /*sortedKeys*/ true,
        /*attributeKeyFilter*/ std::nullopt,
        /*omitEntityMapChildren*/ false);
}

////////////////////////////////////////////////////////////////////////////////

void Deserialize(INodePtr& value, INodePtr node)
{
    // A null node is accepted here and makes the target null, unlike in the overloads below that
    // call the node.
    value = std::move(node);
}

void Deserialize(IMapNodePtr& value, INodePtr node)
{
    // The cast throws before the assignment, so the target keeps its old map when the node is of
    // another kind.
    value = node->AsMap();
}

void Deserialize(INodePtr& value, TKsonPullParserCursor* cursor)
{
    // The transfer takes only an item that begins a value; an end item is an input error
    // here, not a failure of the process.
    switch (cursor->GetCurrent().GetType()) {
        case EKsonItemType::EndOfStream:
        case EKsonItemType::EndMap:
        case EKsonItemType::EndList:
        case EKsonItemType::EndAttributes:
            ThrowUnexpectedKsonTokenException("node", *cursor, {
                                                                   EKsonItemType::BeginAttributes,
                                                                   EKsonItemType::BeginMap,
                                                                   EKsonItemType::BeginList,
                                                                   EKsonItemType::EntityValue,
                                                                   EKsonItemType::BooleanValue,
                                                                   EKsonItemType::Int64Value,
                                                                   EKsonItemType::Uint64Value,
                                                                   EKsonItemType::DoubleValue,
                                                                   EKsonItemType::StringValue,
                                                               });
        default:
            break;
    }
    // The tree grows inside the builder and reaches the target only after EndTree, so malformed
    // input halfway through a value leaves the target as it was.
    auto builder = CreateBuilderFromFactory(GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
    builder->BeginTree();
    cursor->TransferComplexValue(builder.get());
    value = builder->EndTree();
}

void Deserialize(IMapNodePtr& value, TKsonPullParserCursor* cursor)
{
    INodePtr node;
    // The whole value is consumed before its kind is known: when AsMap throws for a list, the
    // target is unchanged but the cursor already stands after that list.
    Deserialize(node, cursor);
    value = node->AsMap();
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// Signed and unsigned integers are separate node kinds, so each is read with its own type and then
// narrowed by the checked cast: 7u fits an int, while 2147483648 is one above its maximum and
// throws.
template <class T>
T ReadInteger(const INodePtr& node, TStringBuf typeName)
{
    switch (node->GetType()) {
        case ENodeType::Int64:
            return CheckedIntegralCast<T>(node->AsInt64()->GetValue());
        case ENodeType::Uint64:
            return CheckedIntegralCast<T>(node->AsUint64()->GetValue());
        default:
            THROW_ERROR_EXCEPTION("Cannot parse %Qv value from %Qlv", typeName, node->GetType());
    }
}

// Taking the integer in its own type keeps large unsigned values intact for the message:
// 18446744073709551615 is reported as such and not as -1.
bool ReadBooleanFromInteger(auto integer)
{
    if (integer != 0 && integer != 1) {
        THROW_ERROR_EXCEPTION("Expected 0 or 1 but found %v", integer);
    }
    return integer == 1;
}

// The caller must rule out negative numbers first, because the cast to the unsigned counter would
// turn -1 into a huge value that saturates.
TDuration ReadDurationMilliseconds(auto milliseconds)
{
    using TValue = TDuration::TValue;
    // The largest count of milliseconds whose product with 1000 still fits: for a 64-bit counter
    // 18446744073709551, as one more would wrap around to a short duration.
    constexpr auto Limit = std::numeric_limits<TValue>::max() / 1000;
    // Beyond the microsecond counter the duration saturates, as for doubles.
    if (static_cast<TValue>(milliseconds) > Limit) {
        return TDuration::Max();
    }
    return TDuration::MilliSeconds(static_cast<TValue>(milliseconds));
}

} // namespace

void Deserialize(int& value, INodePtr node)
{
    value = ReadInteger<int>(node, "int");
}

void Deserialize(long& value, INodePtr node)
{
    value = ReadInteger<long>(node, "long");
}

void Deserialize(double& value, INodePtr node)
{
    switch (node->GetType()) {
        case ENodeType::Int64:
            // Integers beyond 2^53 may be rounded to the nearest double; no error is raised for
            // that.
            value = static_cast<double>(node->AsInt64()->GetValue());
            break;
        case ENodeType::Uint64:
            value = static_cast<double>(node->AsUint64()->GetValue());
            break;
        default:
            // Kinds other than double end in the invalid-type error thrown by the cast.
            value = node->AsDouble()->GetValue();
            break;
    }
}

void Deserialize(TString& value, INodePtr node)
{
    value = node->AsString()->GetValue();
}

void Deserialize(bool& value, INodePtr node)
{
    switch (node->GetType()) {
        case ENodeType::Boolean:
            value = node->AsBoolean()->GetValue();
            break;
        case ENodeType::Int64:
            value = ReadBooleanFromInteger(node->AsInt64()->GetValue());
            break;
        case ENodeType::Uint64:
            value = ReadBooleanFromInteger(node->AsUint64()->GetValue());
            break;
        default:
            // Handles strings, and gives the remaining kinds an error that names string as the
            // expected one, even though booleans and integers are accepted above.
            value = ParseBool(node->AsString()->GetValue());
            break;
    }
}

void Deserialize(TDuration& value, INodePtr node)
{
    switch (node->GetType()) {
        case ENodeType::String:
            value = TDuration::Parse(node->AsString()->GetValue());
            break;
        case ENodeType::Int64: {
            auto milliseconds = node->AsInt64()->GetValue();
            // Must precede the call, which takes the number as unsigned.
            if (milliseconds < 0) {
                THROW_ERROR_EXCEPTION("Duration cannot be negative");
            }
            value = ReadDurationMilliseconds(milliseconds);
            break;
        }
        case ENodeType::Uint64:
            value = ReadDurationMilliseconds(node->AsUint64()->GetValue());
            break;
        case ENodeType::Double: {
            auto milliseconds = node->AsDouble()->GetValue();
            // Negative zero passes, since -0. is not less than 0, and gives a zero duration.
            if (milliseconds < 0) {
                THROW_ERROR_EXCEPTION("Duration cannot be negative");
            }
            // NaN compares false with any number, so the sign check lets it through and it needs a
            // test of its own before the conversion.
            if (std::isnan(milliseconds)) {
                THROW_ERROR_EXCEPTION("Duration cannot be NaN");
            }
            // Truncated to whole microseconds; too large values saturate.
            value = TDuration::MilliSeconds(milliseconds);
            break;
        }
        default:
            THROW_ERROR_EXCEPTION("Cannot parse duration from %Qlv", node->GetType());
    }
}

void Deserialize(TGuid& value, INodePtr node)
{
    value = TGuid::FromString(node->AsString()->GetValue());
}

void Deserialize(THashSet<TString>& value, INodePtr node)
{
    auto list = node->AsList();
    value.clear();
    for (const auto& child : list->GetChildren()) {
        value.insert(child->AsString()->GetValue());
    }
}

void Deserialize(std::vector<INodePtr>& value, INodePtr node)
{
    value = node->AsList()->GetChildren();
}

////////////////////////////////////////////////////////////////////////////////

template <>
INodePtr ConvertToNode<TKsonString>(const TKsonString& value, INodeFactory* factory)
{
    auto type = value.GetType();
    auto builder = CreateBuilderFromFactory(factory);
    builder->BeginTree();
    // The events of a fragment are bare items, while a tree needs a single root. The enclosing
    // events are added here, so the list fragment 1;2 is built as [1;2] and the map fragment a=1
    // as {a=1}.
    switch (type) {
        case EKsonType::ListFragment:
            builder->OnBeginList();
            break;
        case EKsonType::MapFragment:
            builder->OnBeginMap();
            break;
        default:
            break;
    }
    Serialize(value, builder.get());
    // Closes what the first switch opened; the two must cover the same fragment types, or the root
    // would be incomplete at EndTree.
    switch (type) {
        case EKsonType::ListFragment:
            builder->OnEndList();
            break;
        case EKsonType::MapFragment:
            builder->OnEndMap();
            break;
        default:
            break;
    }
    return builder->EndTree();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
