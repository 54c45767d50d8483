/*
 * Loads configuration fields from a tree node or a pull-parser cursor, checks them, resets them to
 * their defaults and writes them back. RegisterParameter ties a field to a key and returns the
 * parameter on which Default, Alias and CheckThat are chained; the owning object later calls Load,
 * Postprocess, SetDefaults and Save on it. The loader is picked at compile time by the field's
 * type, and containers recurse into the loaders of their elements with a longer path for errors.
 * Loading a nested object runs none of its checks; Postprocess does that later in a walk of its
 * own.
 */
#ifndef KSON_SERIALIZABLE_INL_H_
#error "Direct inclusion of this file is not allowed, include kson_serializable.h"
// For the sake of sane code completion.
#include "kson_serializable.h"
#endif

#include <zr/zr/core/kpath/helpers.h>
#include <library/cpp/zr/misc/assert.h>

#include <utility>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////
// The per-kind rules of parameter values. The kinds: plain values (read by the tree
// model's and the pull parser's Deserialize), optional values, vectors, string-keyed hash
// maps, node pointers and pointers to nested configuration objects.

namespace NDetail {

template <class T>
struct TIsOptional
    : std::false_type
{ };

template <class T>
struct TIsOptional<std::optional<T>>
    : std::true_type
{ };

template <class T>
struct TIsVector
    : std::false_type
{ };

template <class T, class A>
struct TIsVector<std::vector<T, A>>
    : std::true_type
{ };

template <class T>
struct TIsKsonSerializablePtr
    : std::false_type
{ };

// is_base_of needs the complete class, so a configuration class that is merely forward-declared
// does not work where this is evaluated. A pointer to a class outside the hierarchy gives false.
template <class T>
struct TIsKsonSerializablePtr<TIntrusivePtr<T>>
    : std::bool_constant<std::is_base_of_v<TKsonSerializableLite, T>>
{ };

template <class T>
constexpr bool IsKsonSerializablePtr = TIsKsonSerializablePtr<T>::value;

//! Whether a value of the type can hold nested configuration objects at all; the walks
//! below skip the others without building element paths.
template <class T>
struct TMayHoldComposites
    : TIsKsonSerializablePtr<T>
{ };

// The innermost type decides: a vector of maps of configuration pointers goes vector, map, pointer
// and ends in true, a vector of maps of integers ends in false.
template <class T, class A>
struct TMayHoldComposites<std::vector<T, A>>
    : TMayHoldComposites<T>
{ };

// The key type is not asked, because the walks visit mapped values and use the key for the path
// alone.
template <class K, class V, class H, class E, class A>
struct TMayHoldComposites<THashMap<K, V, H, E, A>>
    : TMayHoldComposites<V>
{ };

//! "Missing required parameter <path>".
[[noreturn]] void ThrowMissingParameter(const TString& path);
//! "Error reading parameter <path>" around the cause.
[[noreturn]] void ThrowReadError(const TString& path, const std::exception& ex);
//! "Error loading parameter <path>" around the cause.
[[noreturn]] void ThrowLoadError(const TString& path, const std::exception& ex);
//! "Postprocess failed at <path, or root when empty>" around the cause.
[[noreturn]] void ThrowPostprocessError(const TString& path, const std::exception& ex);

TString GetChildPath(const TString& path, TStringBuf key);
TString GetChildPath(const TString& path, int64_t index);

// Loaders from a node. The strategy comes from the declaring code, never from the data: a
// strategy a kind does not handle is a fatal invariant failure.

template <class T>
void LoadFromNode(T& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
// The overloads are declared ahead of the bodies because kinds nest in either order, such as a
// vector of maps and a map of vectors. A call inside a template body finds the overloads declared
// before it, and argument lookup does not search NDetail for a type like std::vector<int>.
template <class T>
void LoadFromNode(std::optional<T>& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
template <class T, class A>
void LoadFromNode(std::vector<T, A>& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
template <class V, class H, class E, class A>
void LoadFromNode(THashMap<TString, V, H, E, A>& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
// Not a template, so it wins over the generic overload when both match equally well; its body is
// in the source file.
void LoadFromNode(INodePtr& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
// Without the constraint a pointer to an unrelated class would be taken here and fail to compile
// on the calls to SetUnrecognizedStrategy and Load.
template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void LoadFromNode(TIntrusivePtr<T>& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);

// Loaders from a cursor standing on the value's first item; they leave it after the value.

template <class T>
void LoadFromCursor(T& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
template <class T>
void LoadFromCursor(std::optional<T>& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
template <class T, class A>
void LoadFromCursor(std::vector<T, A>& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
template <class V, class H, class E, class A>
void LoadFromCursor(THashMap<TString, V, H, E, A>& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
void LoadFromCursor(INodePtr& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);
template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void LoadFromCursor(TIntrusivePtr<T>& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively);

////////////////////////////////////////////////////////////////////////////////

template <class T>
void LoadFromNode(T& value, INodePtr node, const TString& path, EMergeStrategy /*mergeStrategy*/, bool /*keepUnrecognizedRecursively*/)
{
    // A plain value has no parts to merge, so the strategy is ignored and Merge acts like Replace.
    // The reader does not know where the value sits, hence the wrapping: text under an integer
    // field at /a gives "Error reading parameter /a" with the reader's own error inside.
    try {
        // Unqualified, so that value types of other namespaces bring their own readers.
        using NKTree::Deserialize;
        Deserialize(value, std::move(node));
    } catch (const std::exception& ex) {
        ThrowReadError(path, ex);
    }
}

// The content is read into a fresh value and moved in at the end, so a failed read leaves the
// former optional as it was.
template <class T>
void LoadFromNode(std::optional<T>& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace: {
            // An entity stands for "no value". The node's type alone decides here, so attributes
            // on the entity make no difference, unlike in the cursor form.
            if (node->GetType() == ENodeType::Entity) {
                value.reset();
                break;
            }
            T result{};
            // Naming T explicitly selects the generic overload, since the vector overload would
            // then expect a vector of vectors and drops out. A call without it would pick the
            // vector overload and go item by item.
            if constexpr (std::is_same_v<T, std::vector<INodePtr>>) {
                // An optional list of nodes is read whole, by the plain-value loader: a node
                // that is no list fails as "Error reading parameter <path>". (The cursor
                // form goes item by item, as for any optional list.)
                LoadFromNode<T>(result, std::move(node), path, EMergeStrategy::Replace, keepUnrecognizedRecursively);
            } else {
                LoadFromNode(result, std::move(node), path, EMergeStrategy::Replace, keepUnrecognizedRecursively);
            }
            value = std::move(result);
            break;
        }
        default:
            ZR_UNIMPLEMENTED();
    }
}

// If an element fails, the list stays resized with the earlier elements already replaced; a caller
// that needs the former list back goes through the parameter's SafeLoad.
template <class T, class A>
void LoadFromNode(std::vector<T, A>& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace: {
            auto list = node->AsList();
            int size = list->GetChildCount();
            value.resize(size);
            for (int index = 0; index < size; ++index) {
                // Replace is passed on even if the list itself came with Default. After resize a
                // slot may still hold an object from an earlier load, and with Default the new
                // data would be loaded over it, mixing old fields with new ones.
                LoadFromNode(
                    value[index],
                    list->GetChildOrThrow(index),
                    GetChildPath(path, index),
                    EMergeStrategy::Replace,
                    keepUnrecognizedRecursively);
            }
            break;
        }
        default:
            ZR_UNIMPLEMENTED();
    }
}

// With {a=1;b=2} in the field and {b=3;c=4} in the node, Default and Replace give {b=3;c=4}, while
// Merge gives {a=1;b=3;c=4}.
template <class V, class H, class E, class A>
void LoadFromNode(THashMap<TString, V, H, E, A>& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    auto map = node->AsMap();
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace:
            value.clear();
            for (const auto& [key, child] : map->GetChildren()) {
                V item{};
                LoadFromNode(item, child, GetChildPath(path, key), EMergeStrategy::Replace, keepUnrecognizedRecursively);
                value.emplace(key, std::move(item));
            }
            break;
        // Merge is handed down to the value's loader, so the value type must handle it. Vectors
        // and optionals do not: a map of them ends in ZR_UNIMPLEMENTED as soon as there is an
        // entry to load.
        case EMergeStrategy::Merge:
            // Every value is read afresh and replaces the one under its key whole.
            for (const auto& [key, child] : map->GetChildren()) {
                V item{};
                LoadFromNode(item, child, GetChildPath(path, key), EMergeStrategy::Merge, keepUnrecognizedRecursively);
                value[key] = std::move(item);
            }
            break;
        default:
            ZR_UNIMPLEMENTED();
    }
}

// Default and Merge load over an existing object, so its parameters that have a default and are
// absent from the node keep their current values; Replace starts from a new object. A parameter
// without a default must be present in the node in both cases, because absence is judged by
// DefaultValue and not by what the field holds.
template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void LoadFromNode(TIntrusivePtr<T>& value, INodePtr node, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace:
        case EMergeStrategy::Merge:
            if (!value || mergeStrategy == EMergeStrategy::Replace) {
                value = New<T>();
            }
            // This has to precede Load, which looks at the strategy to decide whether unknown keys
            // are kept. The nested object passes the flag on to its own parameters, so deeper
            // levels receive it as they are loaded in turn.
            if (keepUnrecognizedRecursively) {
                value->SetUnrecognizedStrategy(EUnrecognizedStrategy::KeepRecursive);
            }
            // Reported by the nested parameters with their own paths; checked when the
            // owner is postprocessed.
            value->Load(std::move(node), /*postprocess*/ false, /*setDefaults*/ false, path);
            break;
        default:
            ZR_UNIMPLEMENTED();
    }
}

////////////////////////////////////////////////////////////////////////////////

template <class T>
void LoadFromCursor(T& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy /*mergeStrategy*/, bool /*keepUnrecognizedRecursively*/)
{
    // Both sets of readers are made visible so that the unqualified call can choose among them and
    // the readers in the value type's own namespace.
    try {
        using NKson::Deserialize;
        using NKTree::Deserialize;
        Deserialize(value, cursor);
    } catch (const std::exception& ex) {
        ThrowReadError(path, ex);
    }
}

// Failures get a second wrapper here: text in an optional integer at /a gives "Error loading
// parameter /a" around "Error reading parameter /a", where the node form gives just the latter.
template <class T>
void LoadFromCursor(std::optional<T>& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace:
            try {
                // An entity with attributes is not taken for "empty": the reader of T
                // skips the attributes and refuses the entity.
                if (cursor->GetCurrent().GetType() == NKson::EKsonItemType::EntityValue) {
                    value.reset();
                    // No reader runs for the entity, so it is consumed by hand. Otherwise the
                    // enclosing map or list would go on from the entity instead of the item after
                    // it.
                    cursor->Next();
                    break;
                }
                // Read aside first, so the old value survives a failure; the cursor, however, does
                // not go back.
                T result{};
                LoadFromCursor(result, cursor, path, EMergeStrategy::Replace, keepUnrecognizedRecursively);
                value = std::move(result);
            } catch (const std::exception& ex) {
                ThrowLoadError(path, ex);
            }
            break;
        default:
            ZR_UNIMPLEMENTED();
    }
}

// Errors are wrapped once per level: a bad third item in a list of integers at /a gives "Error
// loading parameter /a" around "Error reading parameter /a/2".
template <class T, class A>
void LoadFromCursor(std::vector<T, A>& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace:
            try {
                // The stream does not tell the length in advance, so the list is emptied and grown
                // item by item. A failure leaves the items read so far plus the slot being filled.
                value.clear();
                int64_t index = 0;
                cursor->ParseList([&](NKson::TKsonPullParserCursor* cursor) {
                    value.emplace_back();
                    LoadFromCursor(value.back(), cursor, GetChildPath(path, index), EMergeStrategy::Replace, keepUnrecognizedRecursively);
                    ++index;
                });
            } catch (const std::exception& ex) {
                ThrowLoadError(path, ex);
            }
            break;
        default:
            ZR_UNIMPLEMENTED();
    }
}

template <class V, class H, class E, class A>
void LoadFromCursor(THashMap<TString, V, H, E, A>& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    // A key repeated in the stream keeps its first value when replacing and its last one
    // when merging.
    auto parse = [&](EMergeStrategy itemStrategy, bool overwrite) {
        try {
            cursor->ParseMap([&](NKson::TKsonPullParserCursor* cursor) {
                TString key;
                // Reading the key also moves the cursor on to the value, so it has to come before
                // the item's loader. The key is an own string because it is still needed once the
                // cursor has moved.
                NKson::Deserialize(key, cursor);
                V item{};
                LoadFromCursor(item, cursor, GetChildPath(path, key), itemStrategy, keepUnrecognizedRecursively);
                // The item has been read by now even if its key is already present, because the
                // cursor must get past it. For {x=1;x=2}, emplace leaves x=1 and the assignment
                // leaves x=2.
                if (overwrite) {
                    value[key] = std::move(item);
                } else {
                    value.emplace(std::move(key), std::move(item));
                }
            });
        } catch (const std::exception& ex) {
            ThrowLoadError(path, ex);
        }
    };
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace:
            // Clearing is kept out of the shared lambda because Merge needs the former entries.
            value.clear();
            parse(EMergeStrategy::Replace, /*overwrite*/ false);
            break;
        case EMergeStrategy::Merge:
            parse(EMergeStrategy::Merge, /*overwrite*/ true);
            break;
        default:
            ZR_UNIMPLEMENTED();
    }
}

// The choice between the existing and a new object follows the node form. There is no wrapper with
// this path, since the nested parameters report errors under their own, longer paths.
template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void LoadFromCursor(TIntrusivePtr<T>& value, NKson::TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace:
        case EMergeStrategy::Merge:
            if (!value || mergeStrategy == EMergeStrategy::Replace) {
                value = New<T>();
            }
            if (keepUnrecognizedRecursively) {
                value->SetUnrecognizedStrategy(EUnrecognizedStrategy::KeepRecursive);
            }
            // Defaults are not applied here. An outer Load that asked for them has already reset
            // the nested objects it found, and one that did not ask must not lose their current
            // values.
            value->Load(cursor, /*postprocess*/ false, /*setDefaults*/ false, path);
            break;
        default:
            ZR_UNIMPLEMENTED();
    }
}

////////////////////////////////////////////////////////////////////////////////

//! Calls `function` with every non-null nested configuration object inside the value (and
//! the object's path, in the first form).
template <class T, class TFunction>
void InvokeForComposites(const T* value, const TString& path, const TFunction& function)
{
    if constexpr (TIsKsonSerializablePtr<T>::value) {
        // The copied pointer keeps the object alive during the call. It also gives the callee a
        // mutable object although the field is seen as const, which SetDefaults relies on.
        if (auto object = *value) {
            function(object, path);
        }
    } else if constexpr (TMayHoldComposites<T>::value) {
        // Pointers were dealt with above, so a type that gets here is a vector or a hash map, and
        // the other branch may count on key and value pairs.
        if constexpr (TIsVector<T>::value) {
            // Null elements are skipped by the recursion but still counted, so the index in a path
            // is the element's real position.
            for (size_t index = 0; index < value->size(); ++index) {
                InvokeForComposites(&(*value)[index], GetChildPath(path, static_cast<int64_t>(index)), function);
            }
        } else {
            for (const auto& [key, item] : *value) {
                InvokeForComposites(&item, GetChildPath(path, key), function);
            }
        }
    }
}

// The same walk without building path strings, for SetDefaults, which reports nothing by path.
template <class T, class TFunction>
void InvokeForComposites(const T* value, const TFunction& function)
{
    if constexpr (TIsKsonSerializablePtr<T>::value) {
        if (auto object = *value) {
            function(object);
        }
    } else if constexpr (TMayHoldComposites<T>::value) {
        if constexpr (TIsVector<T>::value) {
            for (size_t index = 0; index < value->size(); ++index) {
                InvokeForComposites(&(*value)[index], function);
            }
        } else {
            for (const auto& [key, item] : *value) {
                InvokeForComposites(&item, function);
            }
        }
    }
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

template <class T>
TKsonSerializableLite::TParameter<T>::TParameter(TString key, T& field)
    : Key(std::move(key))
    , Field(field)
{ }

// A null node means that the key was absent. With a default the field stays as it stands, since
// SetDefaults or Default has filled it earlier; without one this is an error. A strategy given
// with the call overrides the declared one.
template <class T>
void TKsonSerializableLite::TParameter<T>::Load(INodePtr node, const TString& path, std::optional<EMergeStrategy> mergeStrategy)
{
    if (node) {
        NDetail::LoadFromNode(Field, std::move(node), path, mergeStrategy.value_or(MergeStrategy), KeepUnrecognizedRecursively);
    } else if (!DefaultValue) {
        NDetail::ThrowMissingParameter(path);
    }
}

// Validate is called with the new value already in the field, so it can check the owner as a
// whole. An absent node is no error here, even for a parameter without a default, and validate is
// then not called.
template <class T>
void TKsonSerializableLite::TParameter<T>::SafeLoad(
    INodePtr node,
    const TString& path,
    const std::function<void()>& validate,
    std::optional<EMergeStrategy> mergeStrategy)
{
    if (!node) {
        return;
    }
    T oldValue = Field;
    try {
        NDetail::LoadFromNode(Field, std::move(node), path, mergeStrategy.value_or(MergeStrategy), KeepUnrecognizedRecursively);
        validate();
    } catch (const std::exception&) {
        Field = std::move(oldValue);
        throw;
    }
}

// A null cursor stands for an absent key and follows the same rule as a null node. Otherwise the
// cursor must be on the first item of the value, and on success it is left after the value.
template <class T>
void TKsonSerializableLite::TParameter<T>::Load(NKson::TKsonPullParserCursor* cursor, const TString& path, std::optional<EMergeStrategy> mergeStrategy)
{
    if (cursor) {
        NDetail::LoadFromCursor(Field, cursor, path, mergeStrategy.value_or(MergeStrategy), KeepUnrecognizedRecursively);
    } else if (!DefaultValue) {
        NDetail::ThrowMissingParameter(path);
    }
}

// Works like the node form, but a failure does not rewind the cursor, which stays where reading
// stopped.
template <class T>
void TKsonSerializableLite::TParameter<T>::SafeLoad(
    NKson::TKsonPullParserCursor* cursor,
    const TString& path,
    const std::function<void()>& validate,
    std::optional<EMergeStrategy> mergeStrategy)
{
    if (!cursor) {
        return;
    }
    T oldValue = Field;
    try {
        NDetail::LoadFromCursor(Field, cursor, path, mergeStrategy.value_or(MergeStrategy), KeepUnrecognizedRecursively);
        validate();
    } catch (const std::exception&) {
        Field = std::move(oldValue);
        throw;
    }
}

// Validators run in the order they were added, and the first failure ends the check. Nested
// objects come after the field's own validators.
template <class T>
void TKsonSerializableLite::TParameter<T>::Postprocess(const TString& path) const
{
    for (const auto& validator : Validators) {
        try {
            validator(Field);
        } catch (const std::exception& ex) {
            NDetail::ThrowPostprocessError(path, ex);
        }
    }
    // Errors of nested objects already name their paths.
    NDetail::InvokeForComposites(&Field, path, [](const auto& object, const TString& subpath) {
        object->Postprocess(subpath);
    });
}

// An integer with Default(5) that was loaded as 7 goes back to 5; without a default it stays 7.
// Assigning a pointer default shares the default object instead of copying it, so the walk that
// follows is what resets the fields inside. The walk also runs when there is no default.
template <class T>
void TKsonSerializableLite::TParameter<T>::SetDefaults()
{
    if (DefaultValue) {
        Field = *DefaultValue;
    }
    NDetail::InvokeForComposites(&Field, [](const auto& object) {
        object->SetDefaults();
    });
}

template <class T>
void TKsonSerializableLite::TParameter<T>::Save(NKson::IKsonConsumer* consumer) const
{
    Serialize(Field, consumer);
}

// Leaves out an empty optional or null pointer as long as loading without the key would not bring
// in something else. With a default of 5 and an empty field the answer is false, and the entity
// gets written; otherwise the next load would turn the field into 5.
template <class T>
bool TKsonSerializableLite::TParameter<T>::CanOmitValue() const
{
    if constexpr (NDetail::TIsOptional<T>::value || NDetail::IsKsonSerializablePtr<T>) {
        if (!DefaultValue) {
            return !Field;
        }
        return !Field && !*DefaultValue;
    } else {
        return false;
    }
}

template <class T>
const TString& TKsonSerializableLite::TParameter<T>::GetKey() const
{
    return Key;
}

template <class T>
const std::vector<TString>& TKsonSerializableLite::TParameter<T>::GetAliases() const
{
    return Aliases;
}

// Answers for fields that are themselves a pointer to a nested object. Other kinds, lists and maps
// of objects included, give null, which the caller takes as nothing to add.
template <class T>
IMapNodePtr TKsonSerializableLite::TParameter<T>::GetUnrecognizedRecursively() const
{
    if constexpr (NDetail::IsKsonSerializablePtr<T>) {
        return Field ? Field->GetRecursiveUnrecognized() : nullptr;
    } else {
        return nullptr;
    }
}

// Sets a flag that the loaders read; a nested object that already exists learns of it when it is
// next loaded.
template <class T>
void TKsonSerializableLite::TParameter<T>::SetKeepUnrecognizedRecursively()
{
    KeepUnrecognizedRecursively = true;
}

// A default also makes the parameter optional, as Load tests DefaultValue when the key is absent.
// The field is set at once, so it holds the default before a first Load.
template <class T>
auto TKsonSerializableLite::TParameter<T>::Default(const T& defaultValue) -> TParameter&
{
    DefaultValue = defaultValue;
    Field = defaultValue;
    return *this;
}

// Aliases are accepted when loading, while Save writes the main key. Their order matters: the node
// form of the owner's Load takes the first name it finds.
template <class T>
auto TKsonSerializableLite::TParameter<T>::Alias(const TString& name) -> TParameter&
{
    Aliases.push_back(name);
    return *this;
}

// The validator is run by Postprocess and not by Load, so a Load with postprocess off accepts a
// value that would fail it. A default that was left in place is checked like a loaded value.
template <class T>
auto TKsonSerializableLite::TParameter<T>::CheckThat(TValidator validator) -> TParameter&
{
    Validators.push_back(std::move(validator));
    return *this;
}

template <class T>
auto TKsonSerializableLite::TParameter<T>::GreaterThanOrEqual(T bound) -> TParameter&
    requires std::is_integral_v<T>
{
    // The bound itself is accepted: with a bound of 1, the value 1 passes and 0 fails with
    // "Expected >= 1, found 0". It is captured by value because the validator outlives this call.
    return CheckThat([bound](const T& value) {
        if (value < bound) {
            THROW_ERROR_EXCEPTION("Expected >= %v, found %v", bound, value);
        }
    });
}

template <class T>
auto TKsonSerializableLite::TParameter<T>::NonEmpty() -> TParameter&
    requires requires (const T& value) { value.empty(); }
{
    return CheckThat([](const T& value) {
        if (value.empty()) {
            THROW_ERROR_EXCEPTION("Value must not be empty");
        }
    });
}

////////////////////////////////////////////////////////////////////////////////

template <class T>
auto TKsonSerializableLite::RegisterParameter(TString parameterName, T& value) -> TParameter<T>&
{
    // The name is copied here because it is needed again below, where it is moved into the
    // registry as the key.
    auto parameter = New<TParameter<T>>(parameterName, value);
    // Covers parameters registered after the strategy was set; SetUnrecognizedStrategy covers
    // those that exist by then.
    if (UnrecognizedStrategy == EUnrecognizedStrategy::KeepRecursive) {
        parameter->SetKeepUnrecognizedRecursively();
    }
    // A name registered twice is a fatal error. The registry shares ownership of the parameter,
    // which keeps the returned reference valid for the chained calls.
    ZR_VERIFY(Parameters.emplace(std::move(parameterName), parameter).second);
    return *parameter;
}

////////////////////////////////////////////////////////////////////////////////

template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void Serialize(const TIntrusivePtr<T>& value, NKson::IKsonConsumer* consumer)
{
    Serialize(value.Get(), consumer);
}

// A null pointer is written as an entity, so a key emitted just before it still gets a value.
template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void Serialize(const T* value, NKson::IKsonConsumer* consumer)
{
    if (value) {
        value->Save(consumer);
    } else {
        consumer->OnEntity();
    }
}

// An entity is taken as "nothing to load": the object is created if missing but otherwise left
// alone, without resetting defaults or running Postprocess. For other nodes the cast to the base
// class selects the overload that does both.
template <class T>
    requires std::is_base_of_v<TKsonSerializableLite, T>
void Deserialize(TIntrusivePtr<T>& value, INodePtr node)
{
    if (!value) {
        value = New<T>();
    }
    if (node->GetType() != ENodeType::Entity) {
        Deserialize(static_cast<TKsonSerializableLite&>(*value), std::move(node));
    }
}

// The result is not null even for an entity node, because Deserialize creates the object first.
template <class TPtr>
    requires requires { typename TPtr::TUnderlying; } && std::is_base_of_v<TKsonSerializableLite, typename TPtr::TUnderlying>
TPtr ConvertTo(const INodePtr& node)
{
    TPtr result;
    Deserialize(result, node);
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
