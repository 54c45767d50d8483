#include "tree_builder.h"
#include "attribute_consumer.h"
#include "attributes.h"

#include <zr/zr/core/kson/forwarding_consumer.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <deque>
#include <optional>
#include <stack>

namespace NZR::NKTree {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

class TTreeBuilder
    : public TForwardingKsonConsumer
    , public ITreeBuilder
{
public:
    explicit TTreeBuilder(INodeFactory* factory)
        : Factory(factory)
    {
        ZR_ASSERT(Factory);
    }

    void BeginTree() override
    {
        ZR_VERIFY(NodeStack.size() == 0);
    }

    INodePtr EndTree() override
    {
        ZR_VERIFY(NodeStack.size() == 0);
        ZR_VERIFY(ResultNode);
        return ResultNode;
    }

    void OnNode(INodePtr node) override
    {
        AddNode(std::move(node), /*push*/ false);
    }

protected:
    void OnMyStringScalar(TStringBuf value) override
    {
        auto node = Factory->CreateString();
        node->SetValue(TString(value));
        AddNode(std::move(node), /*push*/ false);
    }

    void OnMyInt64Scalar(int64_t value) override
    {
        auto node = Factory->CreateInt64();
        node->SetValue(value);
        AddNode(std::move(node), /*push*/ false);
    }

    void OnMyUint64Scalar(uint64_t value) override
    {
        auto node = Factory->CreateUint64();
        node->SetValue(value);
        AddNode(std::move(node), /*push*/ false);
    }

    void OnMyDoubleScalar(double value) override
    {
        auto node = Factory->CreateDouble();
        node->SetValue(value);
        AddNode(std::move(node), /*push*/ false);
    }

    void OnMyBooleanScalar(bool value) override
    {
        auto node = Factory->CreateBoolean();
        node->SetValue(value);
        AddNode(std::move(node), /*push*/ false);
    }

    void OnMyEntity() override
    {
        AddNode(Factory->CreateEntity(), /*push*/ false);
    }

    void OnMyBeginList() override
    {
        AddNode(Factory->CreateList(), /*push*/ true);
    }

    void OnMyListItem() override
    {
        ZR_ASSERT(!Key);
    }

    void OnMyEndList() override
    {
        PopContainer("list");
    }

    void OnMyBeginMap() override
    {
        AddNode(Factory->CreateMap(), /*push*/ true);
    }

    void OnMyKeyedItem(TStringBuf key) override
    {
        Key = TString(key);
    }

    void OnMyEndMap() override
    {
        PopContainer("map");
    }

    void OnMyBeginAttributes() override
    {
        ZR_ASSERT(!AttributeConsumer);
        Attributes = CreateEphemeralAttributes();
        AttributeConsumer = std::make_unique<TAttributeConsumer>(Attributes.Get());
        Forward(AttributeConsumer.get(), nullptr, EKsonType::MapFragment);
    }

    void OnMyEndAttributes() override
    {
        AttributeConsumer.reset();
        ZR_ASSERT(Attributes);
    }

private:
    INodeFactory* const Factory;
    // The containers opened and not yet closed, innermost on top.
    std::stack<INodePtr, std::deque<INodePtr>> NodeStack;
    // The key whose value the map on top of the stack waits for.
    std::optional<TString> Key;
    INodePtr ResultNode;
    // Present only while an attribute map is read.
    std::unique_ptr<TAttributeConsumer> AttributeConsumer;
    // The attributes of the next node; null when none are pending.
    IAttributeDictionaryPtr Attributes;

    void AddNode(INodePtr node, bool push)
    {
        if (Attributes) {
            node->MutableAttributes()->MergeFrom(*Attributes);
            Attributes.Reset();
        }

        if (NodeStack.empty()) {
            ResultNode = node;
        } else {
            const auto& top = NodeStack.top();
            if (Key) {
                if (!top->AsMap()->AddChild(*Key, node)) {
                    THROW_ERROR_EXCEPTION("Duplicate key %Qv", *Key);
                }
                Key.reset();
            } else {
                top->AsList()->AddChild(node, -1);
            }
        }

        if (push) {
            NodeStack.push(std::move(node));
        }
    }

    // Producers that check syntax never close what is not open; the rest get an error
    // rather than a pop of an empty stack.
    void PopContainer(TStringBuf kind)
    {
        if (NodeStack.empty()) {
            THROW_ERROR_EXCEPTION("Unexpected end of %v: no container is open", kind);
        }
        NodeStack.pop();
    }
};

////////////////////////////////////////////////////////////////////////////////

std::unique_ptr<ITreeBuilder> CreateBuilderFromFactory(INodeFactory* factory)
{
    return std::make_unique<TTreeBuilder>(factory);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
