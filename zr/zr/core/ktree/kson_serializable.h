#pragma once

// Configuration objects. A configuration class binds each of its members to a key in its
// constructor; the object then loads itself from a map node or straight from a pull-parser
// cursor, checks itself, resets itself to its defaults and saves itself as a KSON map:
//
//   class TRetryConfig
//       : public NKTree::TKsonSerializable
//   {
//   public:
//       int Attempts;
//       TDuration Backoff;
//       std::optional<TDuration> Deadline;
//
//       TRetryConfig()
//       {
//           RegisterParameter("attempts", Attempts).GreaterThanOrEqual(1).Default(3);
//           RegisterParameter("backoff", Backoff).Alias("delay").Default(TDuration::Seconds(1));
//           RegisterParameter("deadline", Deadline).Default();
//           RegisterPostprocessor([this] {
//               if (Deadline && *Deadline < Backoff) {
//                   THROW_ERROR_EXCEPTION("Deadline is shorter than the backoff");
//               }
//           });
//       }
//   };
//
//   auto config = New<TRetryConfig>();         // holds its defaults already
//   Deserialize(*config, node);                // defaults, load, validators, postprocessors
//   config->Load(&cursor, true, true, "");     // the same, read from the cursor in one pass
//   Serialize(*config, consumer);              // one map, keys in ascending byte order
//
// A key registered without Default is required. Values are named in errors by their path:
// the object's path, "/" and the key (or the alias the value came under), and "/" plus the
// index or escaped key inside containers; the root's path is empty and prints as "root".
// Keys that no parameter claims are dropped, or kept (SetUnrecognizedStrategy) and written
// back by Save. The two loads agree on well-formed input; they differ on conflicting
// aliases (which names are reported), repeated keys and attributes in front of the map.
//
// An object is used by one thread at a time and takes no locks; distinct objects are
// independent.

#include "kpath_client.h"
#include "node.h"
#include "node_serialize.h"
#include "serialize.h"

#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/pull_parser_deserialize.h>

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/string/enum.h>

#include <util/datetime/base.h>
#include <util/generic/hash.h>
#include <util/generic/noncopyable.h>
#include <util/generic/string.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! What loads do with map keys that no parameter claims (by key or alias).
DEFINE_ENUM(EUnrecognizedStrategy,
    ((Drop)(0)) // ignore them
    ((Keep)(1)) // store copies, written back by Save
    ((KeepRecursive)(2)) // as Keep, in nested configuration objects too
);

//! How a loaded value combines with the one held before.
DEFINE_ENUM(EMergeStrategy,
    ((Default)(0)) // each kind's own rule
    ((Replace)(1)) // the old value goes; a nested object is made afresh
    ((Merge)(2)) // nodes are patched, nested objects and maps loaded in place
);

DECLARE_REFCOUNTED_CLASS(TKsonSerializable)

////////////////////////////////////////////////////////////////////////////////

class TKsonSerializableLite
    : private TNonCopyable
{
public:
    //! One registered key: the typed parameter behind it, driven by the object's loads,
    //! checks and saves.
    struct IParameter
        : public TRefCounted
    {
        //! A null node stands for an absent key: a parameter without default throws
        //! "Missing required parameter <path>", one with a default keeps its value. Without
        //! a strategy the parameter's own (Default) applies.
        virtual void Load(INodePtr node, const TString& path, std::optional<EMergeStrategy> mergeStrategy) = 0;
        //! Loads, then runs `validate`; if either throws, the value held before comes back.
        //! A null node changes nothing.
        virtual void SafeLoad(
            INodePtr node,
            const TString& path,
            const std::function<void()>& validate,
            std::optional<EMergeStrategy> mergeStrategy) = 0;
        //! The cursor forms: the parameter consumes exactly one value and leaves the cursor
        //! on the item after it; a null cursor stands for an absent key.
        virtual void Load(NKson::TKsonPullParserCursor* cursor, const TString& path, std::optional<EMergeStrategy> mergeStrategy) = 0;
        virtual void SafeLoad(
            NKson::TKsonPullParserCursor* cursor,
            const TString& path,
            const std::function<void()>& validate,
            std::optional<EMergeStrategy> mergeStrategy) = 0;
        //! Runs the validators, then postprocesses the nested objects in the value.
        virtual void Postprocess(const TString& path) const = 0;
        //! Puts the default back (when there is one) and resets the nested objects.
        virtual void SetDefaults() = 0;
        //! Writes the value as one KSON value; the key has been written already.
        virtual void Save(NKson::IKsonConsumer* consumer) const = 0;
        //! True for an empty optional or a null nested object whose default is empty too.
        virtual bool CanOmitValue() const = 0;
        virtual const TString& GetKey() const = 0;
        virtual const std::vector<TString>& GetAliases() const = 0;
        //! The unrecognized keys kept by a directly held nested object; null otherwise.
        virtual IMapNodePtr GetUnrecognizedRecursively() const = 0;
        //! Makes later loads put nested objects under KeepRecursive. Never cleared.
        virtual void SetKeepUnrecognizedRecursively() = 0;
    };

    using IParameterPtr = TIntrusivePtr<IParameter>;

    template <class T>
    class TParameter;

    TKsonSerializableLite() = default;

    //! Loads the object from a map node (not null): defaults first when `setDefaults`, then
    //! every parameter from its key or an alias (a key and an alias with different values
    //! throw "Different values for aliased parameters ..."), then unrecognized keys by the
    //! strategy, then Postprocess when `postprocess`. Attributes of the map are ignored.
    //! Nothing is rolled back on failure.
    void Load(INodePtr node, bool postprocess = true, bool setDefaults = true, const TString& path = {});
    //! The same from the map at the cursor (not null), read in one pass without building a
    //! tree for it; attributes in front of the map are refused. Only values of aliased
    //! parameters and kept unrecognized values are copied.
    void Load(NKson::TKsonPullParserCursor* cursor, bool postprocess = true, bool setDefaults = true, const TString& path = {});

    //! Every parameter's validators (and nested objects), then the postprocessors; a throwing
    //! postprocessor becomes "Postprocess failed at <path or root>" around its error.
    void Postprocess(const TString& path = {}) const;
    //! Every parameter's default, then the preprocessors.
    void SetDefaults();

    //! One map: the parameters that cannot be omitted, then the kept unrecognized keys,
    //! each group in ascending key order.
    void Save(NKson::IKsonConsumer* consumer) const;

    //! Every key and every alias.
    THashSet<TString> GetRegisteredKeys() const;

    //! The unrecognized keys kept here and, under each parameter's key, those kept by its
    //! nested object; a new map, never null.
    IMapNodePtr GetRecursiveUnrecognized() const;
    IMapNodePtr GetUnrecognizedRecursively() const;

    //! Governs the loads that follow; KeepRecursive also marks every parameter.
    void SetUnrecognizedStrategy(EUnrecognizedStrategy strategy);

protected:
    //! Binds `parameter` (a member of the object) to the key; a key registered twice is a
    //! fatal invariant failure.
    template <class T>
    TParameter<T>& RegisterParameter(TString parameterName, T& parameter);

    void RegisterPreprocessor(std::function<void()> preprocessor);
    void RegisterPostprocessor(std::function<void()> postprocessor);

private:
    THashMap<TString, IParameterPtr> Parameters;
    //! Null until a load first keeps a key.
    IMapNodePtr Unrecognized;
    EUnrecognizedStrategy UnrecognizedStrategy = EUnrecognizedStrategy::Drop;
    std::vector<std::function<void()>> Preprocessors;
    std::vector<std::function<void()>> Postprocessors;
};

////////////////////////////////////////////////////////////////////////////////

//! The typed parameter. Builders return the parameter itself so that they chain.
template <class T>
class TKsonSerializableLite::TParameter
    : public IParameter
{
public:
    using TValidator = std::function<void(const T&)>;

    TParameter(TString key, T& field);

    void Load(INodePtr node, const TString& path, std::optional<EMergeStrategy> mergeStrategy) override;
    void SafeLoad(
        INodePtr node,
        const TString& path,
        const std::function<void()>& validate,
        std::optional<EMergeStrategy> mergeStrategy) override;
    void Load(NKson::TKsonPullParserCursor* cursor, const TString& path, std::optional<EMergeStrategy> mergeStrategy) override;
    void SafeLoad(
        NKson::TKsonPullParserCursor* cursor,
        const TString& path,
        const std::function<void()>& validate,
        std::optional<EMergeStrategy> mergeStrategy) override;
    void Postprocess(const TString& path) const override;
    void SetDefaults() override;
    void Save(NKson::IKsonConsumer* consumer) const override;
    bool CanOmitValue() const override;
    const TString& GetKey() const override;
    const std::vector<TString>& GetAliases() const override;
    IMapNodePtr GetUnrecognizedRecursively() const override;
    void SetKeepUnrecognizedRecursively() override;

    //! Makes the key optional and assigns the value to the member at once.
    TParameter& Default(const T& defaultValue = T());
    //! Another name under which the value is accepted.
    TParameter& Alias(const TString& name);
    //! A check run by Postprocess; it reports a bad value by throwing.
    TParameter& CheckThat(TValidator validator);
    //! "Expected >= <bound>, found <value>".
    TParameter& GreaterThanOrEqual(T bound)
        requires std::is_integral_v<T>;
    //! "Value must not be empty".
    TParameter& NonEmpty()
        requires requires (const T& value) { value.empty(); };

private:
    const TString Key;
    T& Field;
    std::optional<T> DefaultValue;
    std::vector<TValidator> Validators;
    std::vector<TString> Aliases;
    const EMergeStrategy MergeStrategy = EMergeStrategy::Default;
    bool KeepUnrecognizedRecursively = false;
};

////////////////////////////////////////////////////////////////////////////////

//! The ref-counted configuration object; configuration classes derive from it and are made
//! with New.
class TKsonSerializable
    : public TRefCounted
    , public TKsonSerializableLite
{ };

DEFINE_REFCOUNTED_TYPE(TKsonSerializable)

////////////////////////////////////////////////////////////////////////////////

//! Save.
void Serialize(const TKsonSerializableLite& value, NKson::IKsonConsumer* consumer);
//! Load with defaults first and postprocessing after, at the root path.
void Deserialize(TKsonSerializableLite& value, INodePtr node);

//! A null pointer writes an entity.
template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void Serialize(const T* value, NKson::IKsonConsumer* consumer);

//! Makes the object when the pointer is null; loads it (Deserialize above) unless the node
//! is an entity, which leaves the object with what it holds.
template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void Deserialize(TIntrusivePtr<T>& value, INodePtr node);

//! A new object loaded from the node as Deserialize does.
template <class TPtr>
    requires requires { typename TPtr::TUnderlying; } && std::is_base_of_v<TKsonSerializableLite, typename TPtr::TUnderlying>
TPtr ConvertTo(const INodePtr& node);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

#define KSON_SERIALIZABLE_INL_H_
#include "kson_serializable-inl.h"
#undef KSON_SERIALIZABLE_INL_H_
