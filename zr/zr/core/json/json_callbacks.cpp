/*
 * Turns JSON tokens into KSON consumer events in two ways. The forwarding class passes each token
 * on at once and keeps a stack of open containers just to know when a list item event is due. The
 * building class feeds a tree builder instead, and when its stack runs empty it ends the tree,
 * walks it with ConsumeNode and begins the next one. Because the whole value is there before the
 * walk, "$attributes" and "$type" may stand before or after "$value" in the JSON. Both classes
 * need begin and end calls to be properly paired, since each end call pops the stack
 * unconditionally.
 */
#include "json_callbacks.h"

#include "helpers.h"

#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <util/string/cast.h>

namespace NZR::NJson {

using namespace NKson;
using NKTree::ENodeType;

////////////////////////////////////////////////////////////////////////////////

TJsonCallbacksForwardingImpl::TJsonCallbacksForwardingImpl(IKsonConsumer* consumer, EKsonType type, const TUtf8Transcoder& transcoder)
    : Consumer_(consumer)
    , Type_(type)
    , Transcoder_(transcoder)
{ }

// Announces a list item before a value whose parent is a list, or before a top-level value of a
// list fragment. Inside a map nothing is due, as OnKeyedItem has already introduced the value.
void TJsonCallbacksForwardingImpl::OnItemStarted()
{
    if ((Stack_.empty() && Type_ == EKsonType::ListFragment) || (!Stack_.empty() && Stack_.back() == EJsonCallbacksNodeType::List)) {
        Consumer_->OnListItem();
    }
}

// Nothing is held back in this mode, so the end of a value needs no work; the building class does
// its emission at this point.
void TJsonCallbacksForwardingImpl::OnItemFinished()
{ }

// The scalar methods share one pattern: announce the item, pass the value on, finish. Strings also
// go through the transcoder, as map keys do.
void TJsonCallbacksForwardingImpl::OnStringScalar(TStringBuf value)
{
    OnItemStarted();
    Consumer_->OnStringScalar(Transcoder_.Decode(value));
    OnItemFinished();
}

void TJsonCallbacksForwardingImpl::OnInt64Scalar(int64_t value)
{
    OnItemStarted();
    Consumer_->OnInt64Scalar(value);
    OnItemFinished();
}

void TJsonCallbacksForwardingImpl::OnUint64Scalar(uint64_t value)
{
    OnItemStarted();
    Consumer_->OnUint64Scalar(value);
    OnItemFinished();
}

void TJsonCallbacksForwardingImpl::OnDoubleScalar(double value)
{
    OnItemStarted();
    Consumer_->OnDoubleScalar(value);
    OnItemFinished();
}

void TJsonCallbacksForwardingImpl::OnBooleanScalar(bool value)
{
    OnItemStarted();
    Consumer_->OnBooleanScalar(value);
    OnItemFinished();
}

void TJsonCallbacksForwardingImpl::OnEntity()
{
    OnItemStarted();
    Consumer_->OnEntity();
    OnItemFinished();
}

void TJsonCallbacksForwardingImpl::OnBeginList()
{
    // Must run before the push, while the top of the stack is still the parent. For [[1]] as a
    // single node, the outer list gets no item event and the inner one does; pushed first, the
    // outer list would take itself for its own parent.
    OnItemStarted();
    Stack_.push_back(EJsonCallbacksNodeType::List);
    Consumer_->OnBeginList();
}

void TJsonCallbacksForwardingImpl::OnEndList()
{
    Consumer_->OnEndList();
    Stack_.pop_back();
    OnItemFinished();
}

void TJsonCallbacksForwardingImpl::OnBeginMap()
{
    OnItemStarted();
    Stack_.push_back(EJsonCallbacksNodeType::Map);
    Consumer_->OnBeginMap();
}

// Keys go on unexamined, so "$value" or "$$a" reaches the consumer as an ordinary key in this
// mode.
void TJsonCallbacksForwardingImpl::OnKeyedItem(TStringBuf key)
{
    Consumer_->OnKeyedItem(Transcoder_.Decode(key));
}

void TJsonCallbacksForwardingImpl::OnEndMap()
{
    Consumer_->OnEndMap();
    Stack_.pop_back();
    OnItemFinished();
}

////////////////////////////////////////////////////////////////////////////////

TJsonCallbacksBuildingNodesImpl::TJsonCallbacksBuildingNodesImpl(
    IKsonConsumer* consumer,
    EKsonType type,
    const TUtf8Transcoder& transcoder,
    int64_t memoryLimit,
    EJsonAttributesMode attributesMode)
    : Consumer_(consumer)
    , Type_(type)
    , Transcoder_(transcoder)
    , MemoryLimit_(memoryLimit)
    , AttributesMode_(attributesMode)
    , TreeBuilder_(NKTree::CreateBuilderFromFactory(NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false)))
{
    // A tree is kept open from here on, so a token can go to the builder directly. OnItemFinished
    // restores this state after each top-level value.
    TreeBuilder_->BeginTree();
}

// Charges a token before it is added to the tree, so a token over the limit is never built. Each
// charge is the given size plus 8: the list ["abc"] costs 8 for the list and 3 + 8 for the string,
// 19 in all.
void TJsonCallbacksBuildingNodesImpl::AccountMemory(int64_t size)
{
    int64_t charge = size + 8;
    // A total equal to the limit still passes. On a throw ConsumedMemory_ keeps its old value, and
    // the message reports the total that would have been reached.
    if (ConsumedMemory_ + charge > MemoryLimit_) {
        THROW_ERROR_EXCEPTION("Memory limit exceeded while parsing JSON: allocated %v, limit %v",
            ConsumedMemory_ + charge,
            MemoryLimit_);
    }
    ConsumedMemory_ += charge;
}

// Serves nesting within the tree only. The item event for a top-level value of a list fragment
// goes straight to the consumer, in OnItemFinished.
void TJsonCallbacksBuildingNodesImpl::OnItemStarted()
{
    if (!Stack_.empty() && Stack_.back() == EJsonCallbacksNodeType::List) {
        TreeBuilder_->OnListItem();
    }
}

void TJsonCallbacksBuildingNodesImpl::OnItemFinished()
{
    // With a container still open, the value just finished is a part of a larger one, and nothing
    // may be emitted yet.
    if (!Stack_.empty()) {
        return;
    }
    // A top-level value is complete.
    if (Type_ == EKsonType::ListFragment) {
        Consumer_->OnListItem();
    }
    auto node = TreeBuilder_->EndTree();
    ConsumeNode(node);
    TreeBuilder_->BeginTree();
    // The limit holds for each top-level value by itself, not for the whole input.
    ConsumedMemory_ = 0;
}

void TJsonCallbacksBuildingNodesImpl::OnStringScalar(TStringBuf value)
{
    // Charged by the size of the token as it arrives, before transcoding.
    AccountMemory(value.size());
    OnItemStarted();
    TreeBuilder_->OnStringScalar(Transcoder_.Decode(value));
    OnItemFinished();
}

void TJsonCallbacksBuildingNodesImpl::OnInt64Scalar(int64_t value)
{
    AccountMemory(sizeof(value));
    OnItemStarted();
    TreeBuilder_->OnInt64Scalar(value);
    OnItemFinished();
}

void TJsonCallbacksBuildingNodesImpl::OnUint64Scalar(uint64_t value)
{
    AccountMemory(sizeof(value));
    OnItemStarted();
    TreeBuilder_->OnUint64Scalar(value);
    OnItemFinished();
}

void TJsonCallbacksBuildingNodesImpl::OnDoubleScalar(double value)
{
    AccountMemory(sizeof(value));
    OnItemStarted();
    TreeBuilder_->OnDoubleScalar(value);
    OnItemFinished();
}

void TJsonCallbacksBuildingNodesImpl::OnBooleanScalar(bool value)
{
    AccountMemory(sizeof(value));
    OnItemStarted();
    TreeBuilder_->OnBooleanScalar(value);
    OnItemFinished();
}

void TJsonCallbacksBuildingNodesImpl::OnEntity()
{
    AccountMemory(0);
    OnItemStarted();
    TreeBuilder_->OnEntity();
    OnItemFinished();
}

void TJsonCallbacksBuildingNodesImpl::OnBeginList()
{
    AccountMemory(0);
    OnItemStarted();
    TreeBuilder_->OnBeginList();
    Stack_.push_back(EJsonCallbacksNodeType::List);
}

void TJsonCallbacksBuildingNodesImpl::OnEndList()
{
    TreeBuilder_->OnEndList();
    // The pop must come before OnItemFinished, which takes an empty stack as the sign of a
    // complete top-level value. For [1] the stack still holds the list after the 1, and emission
    // starts at the closing bracket.
    Stack_.pop_back();
    OnItemFinished();
}

void TJsonCallbacksBuildingNodesImpl::OnBeginMap()
{
    AccountMemory(0);
    OnItemStarted();
    TreeBuilder_->OnBeginMap();
    Stack_.push_back(EJsonCallbacksNodeType::Map);
}

void TJsonCallbacksBuildingNodesImpl::OnKeyedItem(TStringBuf key)
{
    AccountMemory(sizeof(int64_t));
    TreeBuilder_->OnKeyedItem(Transcoder_.Decode(key));
}

void TJsonCallbacksBuildingNodesImpl::OnEndMap()
{
    TreeBuilder_->OnEndMap();
    Stack_.pop_back();
    OnItemFinished();
}

////////////////////////////////////////////////////////////////////////////////

void TJsonCallbacksBuildingNodesImpl::ConsumeNode(const NKTree::INodePtr& node)
{
    switch (node->GetType()) {
        case ENodeType::String:
            Consumer_->OnStringScalar(node->GetValue<TString>());
            break;
        case ENodeType::Int64:
            Consumer_->OnInt64Scalar(node->GetValue<int64_t>());
            break;
        case ENodeType::Uint64:
            Consumer_->OnUint64Scalar(node->GetValue<uint64_t>());
            break;
        case ENodeType::Double:
            Consumer_->OnDoubleScalar(node->GetValue<double>());
            break;
        case ENodeType::Boolean:
            Consumer_->OnBooleanScalar(node->GetValue<bool>());
            break;
        case ENodeType::Entity:
            Consumer_->OnEntity();
            break;
        case ENodeType::List:
            Consumer_->OnBeginList();
            for (const auto& child : node->AsList()->GetChildren()) {
                Consumer_->OnListItem();
                ConsumeNode(child);
            }
            Consumer_->OnEndList();
            break;
        case ENodeType::Map: {
            auto map = node->AsMap();
            // A map with "$value" is a wrapper, not a map of its own: {"$value": "5", "$type":
            // "int64", "$attributes": {"a": 1}} becomes the attribute a = 1 followed by the
            // integer 5.
            auto value = map->FindChild("$value");
            if (!value) {
                // Attributes need a value to belong to, so this is an error rather than an
                // ordinary map.
                if (map->FindChild("$attributes")) {
                    THROW_ERROR_EXCEPTION("Found key \"$attributes\" without key \"$value\"");
                }
                Consumer_->OnBeginMap();
                ConsumeMapFragment(map);
                Consumer_->OnEndMap();
                break;
            }

            if (auto attributes = map->FindChild("$attributes")) {
                if (attributes->GetType() != ENodeType::Map) {
                    THROW_ERROR_EXCEPTION("Value of \"$attributes\" must be a map");
                }
                // In KSON, attributes precede the value they describe. They are therefore already
                // with the consumer if the "$type" checks below throw.
                Consumer_->OnBeginAttributes();
                ConsumeMapFragment(attributes->AsMap());
                Consumer_->OnEndAttributes();
            }

            auto type = map->FindChild("$type");
            if (!type) {
                // Without "$type" the value keeps the type it had in JSON, and it may itself be a
                // container.
                ConsumeNode(value);
                break;
            }
            if (type->GetType() != ENodeType::String) {
                THROW_ERROR_EXCEPTION("Value of \"$type\" must be a string");
            }
            const auto& typeName = type->GetValue<TString>();
            // Set by each branch that does not throw, and always to one of five scalar types;
            // lists, maps and entities cannot be named in "$type".
            ENodeType expectedType;
            if (typeName == "string") {
                expectedType = ENodeType::String;
            } else if (typeName == "int64") {
                expectedType = ENodeType::Int64;
            } else if (typeName == "uint64") {
                expectedType = ENodeType::Uint64;
            } else if (typeName == "double") {
                expectedType = ENodeType::Double;
            } else if (typeName == "boolean") {
                expectedType = ENodeType::Boolean;
            } else {
                THROW_ERROR_EXCEPTION("Unexpected \"$type\" value %Qv", typeName);
            }

            auto actualType = value->GetType();
            auto throwMismatch = [&] {
                THROW_ERROR_EXCEPTION("Type mismatch in JSON")
                    << TErrorAttribute("expected_type", expectedType)
                    << TErrorAttribute("actual_type", actualType);
            };
            if (actualType == expectedType) {
                ConsumeNode(value);
            } else if (actualType == ENodeType::String) {
                // A string value is parsed as the declared type, so "5" with "int64" becomes the
                // integer 5. FromString throws when the text as a whole is not a number of that
                // type, as with "5x".
                const auto& text = value->GetValue<TString>();
                switch (expectedType) {
                    case ENodeType::Int64:
                        Consumer_->OnInt64Scalar(FromString<int64_t>(text));
                        break;
                    case ENodeType::Uint64:
                        Consumer_->OnUint64Scalar(FromString<uint64_t>(text));
                        break;
                    case ENodeType::Double:
                        Consumer_->OnDoubleScalar(FromString<double>(text));
                        break;
                    case ENodeType::Boolean:
                        // Just these two spellings count; "True" or "1" is an error.
                        if (text == "true") {
                            Consumer_->OnBooleanScalar(true);
                        } else if (text == "false") {
                            Consumer_->OnBooleanScalar(false);
                        } else {
                            THROW_ERROR_EXCEPTION("Invalid boolean string %Qv", text);
                        }
                        break;
                    default:
                        // Not reachable: a string declared as "string" was taken by the equality
                        // branch above, and the other four types have cases here.
                        ZR_ABORT();
                }
            } else if (actualType == ENodeType::Int64 && expectedType == ENodeType::Uint64) {
                Consumer_->OnUint64Scalar(static_cast<uint64_t>(value->GetValue<int64_t>()));
            } else if (actualType == ENodeType::Int64 && expectedType == ENodeType::Double) {
                // A whole number in JSON arrives as an integer, so 5 declared as "double" has to
                // be converted to 5.0 here.
                Consumer_->OnDoubleScalar(static_cast<double>(value->GetValue<int64_t>()));
            } else {
                // What remains has no conversion, for example a list, or a double declared as
                // "int64".
                throwMismatch();
            }
            break;
        }
        default:
            ZR_ABORT();
    }
}

// Emits keys and values without begin or end events, so that the caller can wrap them as a map or
// as attributes. Values go back through ConsumeNode, so an attribute can carry attributes too.
void TJsonCallbacksBuildingNodesImpl::ConsumeMapFragment(const NKTree::IMapNodePtr& map)
{
    for (const auto& [key, child] : map->GetChildren()) {
        TStringBuf emittedKey = key;
        // In Never mode keys pass unchanged. Otherwise "$$a" is emitted as "$a", while "$a" and a
        // lone "$" are errors.
        if (AttributesMode_ != EJsonAttributesMode::Never && IsSpecialJsonKey(key)) {
            // The size test comes first, since a lone "$" has no second character to look at.
            if (key.size() < 2 || key[1] != '$') {
                THROW_ERROR_EXCEPTION("Key \"%v\" starts with single \"$\"; use \"$%v\" to encode this key in JSON format", key, key);
            }
            // This shortens a view into the key, so removing the escape copies nothing.
            emittedKey = emittedKey.substr(1);
        }
        Consumer_->OnKeyedItem(emittedKey);
        ConsumeNode(child);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
