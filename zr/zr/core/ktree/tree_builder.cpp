#include "tree_builder.h"
#include "attribute_consumer.h"
#include "attributes.h"

#include <zr/zr/core/kson/forwarding_consumer.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <vector>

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
        ZR_ASSERT(!HasKey);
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
        // The buffer keeps its capacity from key to key.
        KeyBuffer.assign(key.data(), key.size());
        HasKey = true;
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
    // A container opened and not yet closed, and the container viewed as a map or as a list
    // once a child has been added that way: the views hold no reference, the node does.
    struct TOpenContainer
    {
        INodePtr Node;
        IMapNode* Map = nullptr;
        IListNode* List = nullptr;
    };

    INodeFactory* const Factory;
    // Innermost on top.
    std::vector<TOpenContainer> NodeStack;
    // The key whose value the map on top of the stack waits for, when HasKey is set.
    TString KeyBuffer;
    bool HasKey = false;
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
            auto& top = NodeStack.back();
            if (HasKey) {
                if (!top.Map) {
                    top.Map = top.Node->AsMap().Get();
                }
                if (!top.Map->AddChild(KeyBuffer, node)) {
                    THROW_ERROR_EXCEPTION("Duplicate key %Qv", KeyBuffer);
                }
                HasKey = false;
            } else {
                if (!top.List) {
                    top.List = top.Node->AsList().Get();
                }
                top.List->AddChild(node, -1);
            }
        }

        if (push) {
            NodeStack.push_back({std::move(node)});
        }
    }

    // Producers that check syntax never close what is not open; the rest get an error
    // rather than a pop of an empty stack.
    void PopContainer(TStringBuf kind)
    {
        if (NodeStack.empty()) {
            THROW_ERROR_EXCEPTION("Unexpected end of %v: no container is open", kind);
        }
        NodeStack.pop_back();
    }
};

////////////////////////////////////////////////////////////////////////////////

std::unique_ptr<ITreeBuilder> CreateBuilderFromFactory(INodeFactory* factory)
{
    return std::make_unique<TTreeBuilder>(factory);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
