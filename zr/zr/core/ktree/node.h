#pragma once

// The node model of KSON trees held in memory: INode and its kinds (scalars, map, list,
// entity), IAttributeOwner for a node's attributes, and the node factories. Composite
// nodes own their children; a child links to its parent weakly. Typed scalar reads
// (INode::GetValue<T>) and child lookups that throw are non-virtual helpers here.
// Trees take no locks: one thread at a time; node pointers may be dropped on any thread.

#include "attributes.h"
#include "kpath_service.h"
#include "public.h"

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! Anything that carries attributes.
struct IAttributeOwner
{
    virtual ~IAttributeOwner() = default;

    //! For reading; an owner without attributes returns an empty dictionary.
    virtual const IAttributeDictionary& Attributes() const = 0;
    //! For writing; never null.
    virtual IAttributeDictionary* MutableAttributes() = 0;
};

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

template <class T>
struct TScalarTypeTraits;

//! "{" then each kind as %Qlv, joined by ", ", then "}".
TString GetSetStringRepresentation(const THashSet<ENodeType>& types);

//! The type a scalar read returns: a reference for strings, a value otherwise.
template <class T>
using TScalarGetResult = std::conditional_t<std::is_same_v<T, TString>, const TString&, T>;

//! The type a scalar write takes.
template <class T>
using TScalarSetArgument = std::conditional_t<std::is_same_v<T, TString>, const TString&, T>;

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

struct INode
    : public virtual NKPath::IKPathService
    , public virtual IAttributeOwner
{
    //! The node's kind; never Composite.
    virtual ENodeType GetType() const = 0;

    //! A new factory making nodes of this node's family (and its hide setting).
    virtual std::unique_ptr<ITransactionalNodeFactory> CreateFactory() const = 0;

    //! The KPath from the top of the tree; empty for a node without parent.
    virtual TString GetPath() const = 0;

    //! The node under its kind's interface; another kind throws ResolveError.
    virtual IEntityNodePtr AsEntity() = 0;
    virtual IConstEntityNodePtr AsEntity() const = 0;
    virtual ICompositeNodePtr AsComposite() = 0;
    virtual IConstCompositeNodePtr AsComposite() const = 0;
    virtual IStringNodePtr AsString() = 0;
    virtual IConstStringNodePtr AsString() const = 0;
    virtual IInt64NodePtr AsInt64() = 0;
    virtual IConstInt64NodePtr AsInt64() const = 0;
    virtual IUint64NodePtr AsUint64() = 0;
    virtual IConstUint64NodePtr AsUint64() const = 0;
    virtual IDoubleNodePtr AsDouble() = 0;
    virtual IConstDoubleNodePtr AsDouble() const = 0;
    virtual IBooleanNodePtr AsBoolean() = 0;
    virtual IConstBooleanNodePtr AsBoolean() const = 0;
    virtual IListNodePtr AsList() = 0;
    virtual IConstListNodePtr AsList() const = 0;
    virtual IMapNodePtr AsMap() = 0;
    virtual IConstMapNodePtr AsMap() const = 0;

    //! The parent while it lives and holds this node; otherwise null.
    virtual ICompositeNodePtr GetParent() const = 0;
    //! Sets or (with null) clears the parent link. Called by composite nodes only.
    virtual void SetParent(const ICompositeNodePtr& parent) = 0;

    //! Typed read of a scalar, T being TString, i64, ui64, double or bool. Integers of
    //! either sign convert when the value fits; double also reads integers.
    template <class T>
    NDetail::TScalarGetResult<T> GetValue() const;
};

DEFINE_REFCOUNTED_TYPE(INode)

////////////////////////////////////////////////////////////////////////////////

template <class T>
struct IScalarNode
    : public virtual INode
{
    using TValue = T;

    virtual NDetail::TScalarGetResult<T> GetValue() const = 0;
    virtual void SetValue(NDetail::TScalarSetArgument<T> value) = 0;
};

struct IStringNode
    : public IScalarNode<TString>
{ };

DEFINE_REFCOUNTED_TYPE(IStringNode)

struct IInt64Node
    : public IScalarNode<int64_t>
{ };

DEFINE_REFCOUNTED_TYPE(IInt64Node)

struct IUint64Node
    : public IScalarNode<uint64_t>
{ };

DEFINE_REFCOUNTED_TYPE(IUint64Node)

struct IDoubleNode
    : public IScalarNode<double>
{ };

DEFINE_REFCOUNTED_TYPE(IDoubleNode)

struct IBooleanNode
    : public IScalarNode<bool>
{ };

DEFINE_REFCOUNTED_TYPE(IBooleanNode)

////////////////////////////////////////////////////////////////////////////////

struct ICompositeNode
    : public virtual INode
{
    //! Detaches and drops all children.
    virtual void Clear() = 0;
    virtual int GetChildCount() const = 0;
    //! Puts `newChild` in the place of `oldChild`, which must be a child.
    virtual void ReplaceChild(const INodePtr& oldChild, const INodePtr& newChild) = 0;
    //! Removes a node that must be a child.
    virtual void RemoveChild(const INodePtr& child) = 0;
};

DEFINE_REFCOUNTED_TYPE(ICompositeNode)

////////////////////////////////////////////////////////////////////////////////

//! Children named by byte-string keys (the empty key included).
struct IMapNode
    : public virtual ICompositeNode
{
    using ICompositeNode::RemoveChild;

    //! All children, in an unspecified order that GetKeys shares.
    virtual std::vector<std::pair<TString, INodePtr>> GetChildren() const = 0;
    virtual std::vector<TString> GetKeys() const = 0;
    //! Null when absent.
    virtual INodePtr FindChild(const TString& key) const = 0;
    //! False, with nothing changed, when the key is taken.
    virtual bool AddChild(const TString& key, const INodePtr& child) = 0;
    //! False when the key is absent.
    virtual bool RemoveChild(const TString& key) = 0;
    //! Empty when the node is not a child.
    virtual std::optional<TString> FindChildKey(const IConstNodePtr& child) = 0;

    //! Throws ResolveError "... has no child with key ..." when absent.
    INodePtr GetChildOrThrow(const TString& key) const;
    //! Throws "Node is not a child" when the node is not a child.
    TString GetChildKeyOrThrow(const IConstNodePtr& child);
};

DEFINE_REFCOUNTED_TYPE(IMapNode)

////////////////////////////////////////////////////////////////////////////////

//! Children at indices 0 to count - 1.
struct IListNode
    : public virtual ICompositeNode
{
    using ICompositeNode::RemoveChild;

    virtual std::vector<INodePtr> GetChildren() const = 0;
    //! Null outside 0 to count - 1; negative indices are not adjusted.
    virtual INodePtr FindChild(int index) const = 0;
    //! Inserts before `beforeIndex`; a negative index appends.
    virtual void AddChild(const INodePtr& child, int beforeIndex = -1) = 0;
    //! False when the index is out of range.
    virtual bool RemoveChild(int index) = 0;
    //! Empty when the node is not a child.
    virtual std::optional<int> FindChildIndex(const IConstNodePtr& child) = 0;

    //! Throws ResolveError "... has no child with index ..."; the index is not adjusted.
    INodePtr GetChildOrThrow(int index) const;
    //! Throws "Node is not a child" when the node is not a child.
    int GetChildIndexOrThrow(const IConstNodePtr& child);
    //! A negative index counts from the end; throws the no-such-index error naming the
    //! index as given when it names no child.
    int AdjustChildIndexOrThrow(int index) const;
};

DEFINE_REFCOUNTED_TYPE(IListNode)

////////////////////////////////////////////////////////////////////////////////

//! The KSON entity; it has only attributes.
struct IEntityNode
    : public virtual INode
{ };

DEFINE_REFCOUNTED_TYPE(IEntityNode)

////////////////////////////////////////////////////////////////////////////////

//! Creates detached nodes with default values. Not ref-counted: owned by one owner.
struct INodeFactory
{
    virtual ~INodeFactory() = default;

    virtual IStringNodePtr CreateString() = 0;
    virtual IInt64NodePtr CreateInt64() = 0;
    virtual IUint64NodePtr CreateUint64() = 0;
    virtual IDoubleNodePtr CreateDouble() = 0;
    virtual IBooleanNodePtr CreateBoolean() = 0;
    virtual IMapNodePtr CreateMap() = 0;
    virtual IListNodePtr CreateList() = 0;
    virtual IEntityNodePtr CreateEntity() = 0;
};

//! A factory whose work ends in one Commit or Rollback; destroyed while still active it
//! rolls back.
struct ITransactionalNodeFactory
    : public INodeFactory
{
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
};

////////////////////////////////////////////////////////////////////////////////

//! A negative index counts from the end; empty when the result names no child.
std::optional<int> TryAdjustChildIndex(int index, int childCount);

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

#define ZR_DETAIL_DECLARE_SCALAR_TYPE_TRAITS(type) \
    template <> \
    struct TScalarTypeTraits<type> \
    { \
        static const THashSet<ENodeType>& GetGetValueSupportedTypes(); \
        static const TString& GetGetValueSupportedTypesStringRepresentation(); \
        static TScalarGetResult<type> GetValue(const IConstNodePtr& node); \
    };

ZR_DETAIL_DECLARE_SCALAR_TYPE_TRAITS(TString)
ZR_DETAIL_DECLARE_SCALAR_TYPE_TRAITS(int64_t)
ZR_DETAIL_DECLARE_SCALAR_TYPE_TRAITS(uint64_t)
ZR_DETAIL_DECLARE_SCALAR_TYPE_TRAITS(double)
ZR_DETAIL_DECLARE_SCALAR_TYPE_TRAITS(bool)

#undef ZR_DETAIL_DECLARE_SCALAR_TYPE_TRAITS

} // namespace NDetail

template <class T>
NDetail::TScalarGetResult<T> INode::GetValue() const
{
    return NDetail::TScalarTypeTraits<T>::GetValue(IConstNodePtr(this));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
