#pragma once

// Fluent builders: write one KSON value as a chained expression, e.g.
//   BuildKsonFluently(consumer).BeginMap().Item("a").Value(1).EndMap();
// Every step sends its events to the consumer at once; the chain types make a map item
// take exactly one value and close only open containers. A chain ends in its parent:
// nothing (TFluentKsonVoid), the result of a state (TFluentKsonHolder: e.g. the KSON
// string a writer state collected, or the root of the tree a builder state built) or the
// enclosing chain object. Each chain object is used once, on one thread.

#include "node_serialize.h"
#include "serialize.h"
#include "tree_builder.h"

#include <zr/zr/core/kson/writer.h>
#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/memory/ref_counted.h>

#include <util/stream/str.h>

#include <utility>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! A parent that finishes into nothing.
struct TFluentKsonVoid
{ };

//! A parent that finishes into its state's GetValue().
template <class TState>
class TFluentKsonHolder
{
public:
    explicit TFluentKsonHolder(TIntrusivePtr<TState> state)
        : State_(std::move(state))
    { }

    TIntrusivePtr<TState> GetState() const
    {
        return State_;
    }

private:
    TIntrusivePtr<TState> State_;
};

//! Turns a parent into what finishing a chain returns.
template <class TParent>
struct TFluentKsonUnwrapper
{
    using TUnwrapped = TParent;

    static TUnwrapped Unwrap(TParent&& parent)
    {
        return std::move(parent);
    }
};

template <>
struct TFluentKsonUnwrapper<TFluentKsonVoid>
{
    using TUnwrapped = void;

    static void Unwrap(TFluentKsonVoid&& /*parent*/)
    { }
};

template <class TState>
struct TFluentKsonUnwrapper<TFluentKsonHolder<TState>>
{
    using TUnwrapped = decltype(std::declval<TState&>().GetValue());

    static TUnwrapped Unwrap(TFluentKsonHolder<TState>&& parent)
    {
        return parent.GetState()->GetValue();
    }
};

//! Sends one value through the Serialize overload of its type.
template <class T, class... TExtra>
void WriteValue(NKson::IKsonConsumer* consumer, const T& value, TExtra&&... extra)
{
    Serialize(value, consumer, std::forward<TExtra>(extra)...);
}

////////////////////////////////////////////////////////////////////////////////

class TFluentKsonBuilder
{
public:
    template <class TParent>
    class TAny;
    template <class TParent>
    class TFluentMap;
    template <class TParent>
    class TFluentList;

    template <class TParent>
    class TFluentBase
    {
    public:
        using TUnwrappedParent = typename TFluentKsonUnwrapper<TParent>::TUnwrapped;

        TFluentBase(NKson::IKsonConsumer* consumer, TParent parent)
            : Consumer_(consumer)
            , Parent_(std::move(parent))
        { }

        NKson::IKsonConsumer* GetConsumer() const
        {
            return Consumer_;
        }

        //! Ends a chain that has no closing event, such as a top-level fragment.
        TUnwrappedParent Finish()
        {
            return GetUnwrappedParent();
        }

    protected:
        NKson::IKsonConsumer* Consumer_;
        TParent Parent_;
        bool Unwrapped_ = false;

        TUnwrappedParent GetUnwrappedParent()
        {
            ZR_VERIFY(!Unwrapped_);
            Unwrapped_ = true;
            return TFluentKsonUnwrapper<TParent>::Unwrap(std::move(Parent_));
        }
    };

    template <template <class> class TFrag, class TParent, class TVoidParentForm>
    class TFluentFragmentBase
        : public TFluentBase<TParent>
    {
    public:
        using TFluentBase<TParent>::TFluentBase;

        //! Runs func over the same consumer when the condition holds.
        template <class TFunc>
        TFrag<TParent> DoIf(bool condition, const TFunc& func)
        {
            if (condition) {
                func(TVoidParentForm(this->Consumer_, TFluentKsonVoid()));
            }
            return std::move(Self());
        }

        template <class TCollection, class TFunc>
        TFrag<TParent> DoFor(const TCollection& collection, const TFunc& func)
        {
            for (const auto& item : collection) {
                func(TVoidParentForm(this->Consumer_, TFluentKsonVoid()), item);
            }
            return std::move(Self());
        }

    protected:
        TFrag<TParent>& Self()
        {
            return static_cast<TFrag<TParent>&>(*this);
        }
    };

    template <class TParent, class TVoidParentForm>
    class TAnyBase
        : public TFluentBase<TParent>
    {
    public:
        using TUnwrappedParent = typename TFluentBase<TParent>::TUnwrappedParent;
        using TFluentBase<TParent>::TFluentBase;

        template <class T, class... TExtra>
        TUnwrappedParent Value(const T& value, TExtra&&... extra)
        {
            WriteValue(this->Consumer_, value, std::forward<TExtra>(extra)...);
            return this->GetUnwrappedParent();
        }

        TFluentMap<TParent> BeginMap()
        {
            this->Consumer_->OnBeginMap();
            return TFluentMap<TParent>(this->Consumer_, std::move(this->Parent_));
        }

        TFluentList<TParent> BeginList()
        {
            this->Consumer_->OnBeginList();
            return TFluentList<TParent>(this->Consumer_, std::move(this->Parent_));
        }

        //! func writes exactly one value.
        template <class TFunc>
        TUnwrappedParent Do(const TFunc& func)
        {
            func(TVoidParentForm(this->Consumer_, TFluentKsonVoid()));
            return this->GetUnwrappedParent();
        }

        template <class TFunc>
        TUnwrappedParent DoMap(const TFunc& func)
        {
            this->Consumer_->OnBeginMap();
            func(TFluentMap<TFluentKsonVoid>(this->Consumer_, TFluentKsonVoid()));
            this->Consumer_->OnEndMap();
            return this->GetUnwrappedParent();
        }

        template <class TCollection, class TFunc>
        TUnwrappedParent DoMapFor(const TCollection& collection, const TFunc& func)
        {
            this->Consumer_->OnBeginMap();
            for (const auto& item : collection) {
                func(TFluentMap<TFluentKsonVoid>(this->Consumer_, TFluentKsonVoid()), item);
            }
            this->Consumer_->OnEndMap();
            return this->GetUnwrappedParent();
        }

        template <class TCollection, class TFunc>
        TUnwrappedParent DoListFor(const TCollection& collection, const TFunc& func)
        {
            this->Consumer_->OnBeginList();
            for (const auto& item : collection) {
                func(TFluentList<TFluentKsonVoid>(this->Consumer_, TFluentKsonVoid()), item);
            }
            this->Consumer_->OnEndList();
            return this->GetUnwrappedParent();
        }
    };

    template <class TParent>
    class TAny
        : public TAnyBase<TParent, TAny<TFluentKsonVoid>>
    {
    public:
        using TAnyBase<TParent, TAny<TFluentKsonVoid>>::TAnyBase;
    };

    template <class TParent>
    class TFluentMap
        : public TFluentFragmentBase<TFluentMap, TParent, TFluentMap<TFluentKsonVoid>>
    {
    public:
        using TFluentFragmentBase<TFluentMap, TParent, TFluentMap<TFluentKsonVoid>>::TFluentFragmentBase;

        TAny<TFluentMap> Item(TStringBuf key)
        {
            this->Consumer_->OnKeyedItem(key);
            return TAny<TFluentMap>(this->Consumer_, std::move(*this));
        }

        //! A literal key, without its terminating zero.
        template <size_t N>
        TAny<TFluentMap> Item(const char (&key)[N])
        {
            return Item(TStringBuf(key, N - 1));
        }

        //! Sends a map fragment (a run of items) as one raw event.
        TFluentMap Items(const NKson::TKsonString& attributes)
        {
            ZR_VERIFY(attributes.GetType() == NKson::EKsonType::MapFragment);
            this->Consumer_->OnRaw(attributes.AsStringBuf(), NKson::EKsonType::MapFragment);
            return std::move(*this);
        }

        typename TFluentMap::TUnwrappedParent EndMap()
        {
            this->Consumer_->OnEndMap();
            return this->GetUnwrappedParent();
        }
    };

    template <class TParent>
    class TFluentList
        : public TFluentFragmentBase<TFluentList, TParent, TFluentList<TFluentKsonVoid>>
    {
    public:
        using TFluentFragmentBase<TFluentList, TParent, TFluentList<TFluentKsonVoid>>::TFluentFragmentBase;

        TAny<TFluentList> Item()
        {
            this->Consumer_->OnListItem();
            return TAny<TFluentList>(this->Consumer_, std::move(*this));
        }

        typename TFluentList::TUnwrappedParent EndList()
        {
            this->Consumer_->OnEndList();
            return this->GetUnwrappedParent();
        }
    };
};

////////////////////////////////////////////////////////////////////////////////

//! The chain class that starts a value of the given KSON type.
template <NKson::EKsonType Type>
struct TFluentType;

template <>
struct TFluentType<NKson::EKsonType::Node>
{
    template <class TParent>
    using TValue = TFluentKsonBuilder::TAny<TParent>;
};

template <>
struct TFluentType<NKson::EKsonType::MapFragment>
{
    template <class TParent>
    using TValue = TFluentKsonBuilder::TFluentMap<TParent>;
};

template <>
struct TFluentType<NKson::EKsonType::ListFragment>
{
    template <class TParent>
    using TValue = TFluentKsonBuilder::TFluentList<TParent>;
};

////////////////////////////////////////////////////////////////////////////////

//! Collects the chain's events as a KSON string of the given format and type.
class TFluentKsonWriterState
    : public TRefCounted
{
public:
    using TValue = NKson::TKsonString;

    TFluentKsonWriterState(NKson::EKsonFormat format, NKson::EKsonType type)
        : Writer_(&Output_, format, type, /*enableRaw*/ true, /*indent*/ 4)
        , Type_(type)
    { }

    NKson::IKsonConsumer* GetConsumer()
    {
        return &Writer_;
    }

    NKson::TKsonString GetValue()
    {
        Writer_.Flush();
        return NKson::TKsonString(Output_.Str(), Type_);
    }

private:
    TStringStream Output_;
    NKson::TKsonWriter Writer_;
    const NKson::EKsonType Type_;
};

////////////////////////////////////////////////////////////////////////////////

//! Builds the chain's value into a node tree made by the factory.
class TFluentKsonBuilderState
    : public TRefCounted
{
public:
    using TValue = INodePtr;

    //! The factory is not owned and must outlive the state.
    explicit TFluentKsonBuilderState(INodeFactory* factory)
        : Builder_(CreateBuilderFromFactory(factory))
    { }

    NKson::IKsonConsumer* GetConsumer()
    {
        return Builder_.get();
    }

    INodePtr GetValue()
    {
        return Builder_->EndTree();
    }

private:
    const std::unique_ptr<ITreeBuilder> Builder_;
};

////////////////////////////////////////////////////////////////////////////////

inline TFluentKsonBuilder::TAny<TFluentKsonVoid> BuildKsonFluently(NKson::IKsonConsumer* consumer)
{
    return TFluentKsonBuilder::TAny<TFluentKsonVoid>(consumer, TFluentKsonVoid());
}

template <class TState, NKson::EKsonType Type = NKson::EKsonType::Node>
typename TFluentType<Type>::template TValue<TFluentKsonHolder<TState>>
BuildKsonFluentlyWithState(TIntrusivePtr<TState> state)
{
    auto* consumer = state->GetConsumer();
    return typename TFluentType<Type>::template TValue<TFluentKsonHolder<TState>>(
        consumer,
        TFluentKsonHolder<TState>(std::move(state)));
}

//! Finishing the chain yields the collected TKsonString.
template <NKson::EKsonType Type = NKson::EKsonType::Node>
auto BuildKsonStringFluently(NKson::EKsonFormat format = NKson::EKsonFormat::Binary)
{
    return BuildKsonFluentlyWithState<TFluentKsonWriterState, Type>(New<TFluentKsonWriterState>(format, Type));
}

//! Finishing the chain yields the root node, made by the factory.
inline auto BuildKsonNodeFluently(INodeFactory* factory)
{
    return BuildKsonFluentlyWithState(New<TFluentKsonBuilderState>(factory));
}

//! Calls func with a TFluent over the consumer (no parent) and the arguments.
template <class TFluent, class TFunc, class... TArgs>
void InvokeFluentFunc(const TFunc& func, NKson::IKsonConsumer* consumer, TArgs&&... args)
{
    func(TFluent(consumer, TFluentKsonVoid()), std::forward<TArgs>(args)...);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
