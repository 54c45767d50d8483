// GCC 12 reports a false -Wstringop-overflow where the ref-counted release of a class with
// a virtual ref-counted base reads the counter after the destructor has run (the counter
// lives outside the destroyed part by design).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif

#include "ephemeral_node_factory.h"

#include "ephemeral_entity_node.h"
#include "ephemeral_list_node.h"
#include "ephemeral_map_node.h"
#include "ephemeral_scalar_node.h"
#include "node_detail.h"

#include <library/cpp/zr/memory/new.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

namespace {

class TEphemeralNodeFactory
    : public TTransactionalNodeFactoryBase
{
public:
    explicit TEphemeralNodeFactory(bool shouldHideAttributes)
        : ShouldHideAttributes_(shouldHideAttributes)
    { }

    ~TEphemeralNodeFactory() override
    {
        RollbackIfNeeded();
    }

    IStringNodePtr CreateString() override
    {
        return New<TStringNode>(ShouldHideAttributes_);
    }

    IInt64NodePtr CreateInt64() override
    {
        return New<TInt64Node>(ShouldHideAttributes_);
    }

    IUint64NodePtr CreateUint64() override
    {
        return New<TUint64Node>(ShouldHideAttributes_);
    }

    IDoubleNodePtr CreateDouble() override
    {
        return New<TDoubleNode>(ShouldHideAttributes_);
    }

    IBooleanNodePtr CreateBoolean() override
    {
        return New<TBooleanNode>(ShouldHideAttributes_);
    }

    IMapNodePtr CreateMap() override
    {
        return New<TMapNode>(ShouldHideAttributes_);
    }

    IListNodePtr CreateList() override
    {
        return New<TListNode>(ShouldHideAttributes_);
    }

    IEntityNodePtr CreateEntity() override
    {
        return New<TEntityNode>(ShouldHideAttributes_);
    }

private:
    const bool ShouldHideAttributes_;
};

// Both process-wide factories, created together on first use and rolled back at exit.
struct TGlobalFactories
{
    std::unique_ptr<ITransactionalNodeFactory> Hiding = CreateEphemeralNodeFactory(true);
    std::unique_ptr<ITransactionalNodeFactory> Nonhiding = CreateEphemeralNodeFactory(false);
};

} // namespace

std::unique_ptr<ITransactionalNodeFactory> CreateEphemeralNodeFactory(bool shouldHideAttributes)
{
    return std::make_unique<TEphemeralNodeFactory>(shouldHideAttributes);
}

INodeFactory* GetEphemeralNodeFactory(bool shouldHideAttributes)
{
    static TGlobalFactories factories;
    return shouldHideAttributes ? factories.Hiding.get() : factories.Nonhiding.get();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
