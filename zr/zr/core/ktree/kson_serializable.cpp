/*
 * Runs whole configuration objects: it matches the keys of a map with the registered parameters
 * and their aliases, lets each parameter load itself, and optionally keeps the keys nobody
 * registered. Load works in a fixed order: defaults first, then values, then checks, so that data
 * overrides defaults and the checks see the final state. The node form looks keys up by parameter,
 * while the cursor form takes them in stream order and afterwards settles the parameters it has
 * not met. Save writes the parameters and then the kept keys.
 */
#include "kson_serializable.h"

#include "ephemeral_node_factory.h"

#include <zr/zr/core/kson/token_writer.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <algorithm>

namespace NZR::NKTree {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

void ThrowMissingParameter(const TString& path)
{
    THROW_ERROR_EXCEPTION("Missing required parameter %v", path);
}

// The cause is attached as an inner error, so the outer message names the place and the original
// message stays below it.
void ThrowReadError(const TString& path, const std::exception& ex)
{
    THROW_ERROR_EXCEPTION("Error reading parameter %v", path) << TError(ex);
}

void ThrowLoadError(const TString& path, const std::exception& ex)
{
    THROW_ERROR_EXCEPTION("Error loading parameter %v", path) << TError(ex);
}

// The top-level object is loaded with an empty path, which would leave the message without a
// place; it reads "Postprocess failed at root" instead.
void ThrowPostprocessError(const TString& path, const std::exception& ex)
{
    THROW_ERROR_EXCEPTION("Postprocess failed at %v", path.empty() ? TString("root") : path) << TError(ex);
}

// The slash is added here, so the path of the root must be empty: key a under it gives /a.
TString GetChildPath(const TString& path, TStringBuf key)
{
    return path + "/" + NKPath::ToKPathLiteral(key);
}

TString GetChildPath(const TString& path, int64_t index)
{
    return path + "/" + NKPath::ToKPathLiteral(index);
}

// Default and Replace store the given node itself and not a copy, so the field shares it with the
// tree it came from. Merge patches the new node over the current one, or takes it as it is when
// the field is null.
void LoadFromNode(INodePtr& value, INodePtr node, const TString& /*path*/, EMergeStrategy mergeStrategy, bool /*keepUnrecognizedRecursively*/)
{
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace:
            value = std::move(node);
            break;
        case EMergeStrategy::Merge:
            value = value ? PatchNode(value, node) : std::move(node);
            break;
        default:
            ZR_UNIMPLEMENTED();
    }
}

void LoadFromCursor(INodePtr& value, TKsonPullParserCursor* cursor, const TString& path, EMergeStrategy mergeStrategy, bool keepUnrecognizedRecursively)
{
    switch (mergeStrategy) {
        case EMergeStrategy::Default:
        case EMergeStrategy::Replace:
        case EMergeStrategy::Merge:
            try {
                // The subtree is built completely before the node form applies the strategy, so a
                // parse error leaves the field untouched.
                INodePtr node;
                Deserialize(node, cursor);
                LoadFromNode(value, std::move(node), path, mergeStrategy, keepUnrecognizedRecursively);
            } catch (const std::exception& ex) {
                ThrowLoadError(path, ex);
            }
            break;
        default:
            ZR_UNIMPLEMENTED();
    }
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

namespace {

TKsonString ToBinaryKson(const INodePtr& node)
{
    TString data;
    {
        // The scope ends the writer and its output before the string is handed on.
        TStringOutput output(data);
        TKsonWriter writer(&output, EKsonFormat::Binary);
        Serialize(node, &writer);
        writer.Flush();
    }
    return TKsonString(data, EKsonType::Node);
}

[[noreturn]] void ThrowAliasConflict(TStringBuf mainName, TStringBuf aliasedName, const INodePtr& mainValue, const INodePtr& aliasedValue)
{
    // Both values travel as error attributes, so the message stays short however large they are.
    TError error("Different values for aliased parameters %Qv and %Qv", mainName, aliasedName);
    auto* attributes = error.MutableAttributes();
    attributes->SetKson("main_value", ToBinaryKson(mainValue));
    attributes->SetKson("aliased_value", ToBinaryKson(aliasedValue));
    THROW_ERROR_EXCEPTION(std::move(error));
}

INodePtr ParseNode(const TString& data)
{
    return ConvertToNode(TKsonString(data, EKsonType::Node), GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

void TKsonSerializableLite::Load(INodePtr node, bool postprocess, bool setDefaults, const TString& path)
{
    // Null stands for an absent key in a parameter's Load; a whole object needs a real node.
    ZR_VERIFY(node);

    // Must come before the values are read, or it would overwrite them.
    if (setDefaults) {
        SetDefaults();
    }

    auto mapNode = node->AsMap();
    for (const auto& [key, parameter] : Parameters) {
        TStringBuf name = key;
        // The main key is preferred, then the aliases in their order. With key a and alias b,
        // {a=1;b=1} loads 1, {b=1} loads 1 under the path /b, and {a=1;b=2} is an error.
        auto child = mapNode->FindChild(key);
        // Later aliases are compared with the value of the first name found.
        for (const auto& alias : parameter->GetAliases()) {
            auto otherChild = mapNode->FindChild(alias);
            if (child && otherChild && !AreNodesEqual(child, otherChild)) {
                ThrowAliasConflict(name, alias, child, otherChild);
            }
            if (!child && otherChild) {
                child = std::move(otherChild);
                name = alias;
            }
        }
        // The child may still be null here, in which case the parameter decides whether its
        // absence is an error. The path carries the name actually found, or the main key if there
        // was none.
        parameter->Load(std::move(child), path + "/" + name, std::nullopt);
    }

    if (UnrecognizedStrategy != EUnrecognizedStrategy::Drop) {
        // Aliases are among these keys, so a value given under an alias is not kept as
        // unrecognized too.
        auto registeredKeys = GetRegisteredKeys();
        auto* factory = GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
        if (!Unrecognized) {
            Unrecognized = factory->CreateMap();
        }
        for (const auto& [key, child] : mapNode->GetChildren()) {
            if (!registeredKeys.contains(key)) {
                // AddChild refuses a key that is already there, which would trip the check when
                // the object is loaded a second time. Removing first makes the newest value win.
                Unrecognized->RemoveChild(key);
                ZR_VERIFY(Unrecognized->AddChild(key, ConvertToNode(child, factory)));
            }
        }
    }

    if (postprocess) {
        Postprocess(path);
    }
}

void TKsonSerializableLite::Load(TKsonPullParserCursor* cursor, bool postprocess, bool setDefaults, const TString& path)
{
    ZR_VERIFY(cursor);

    if (setDefaults) {
        SetDefaults();
    }

    // Views of the registry's own strings; they live as long as the call.
    THashMap<TStringBuf, IParameter*> parameterByName;
    // Parameters whose key has not appeared yet; what remains after the loop was absent from the
    // stream.
    THashSet<IParameter*> pendingParameters;
    // The binary KSON of the value first loaded into each aliased parameter, by its key.
    THashMap<TStringBuf, TString> aliasedValues;
    parameterByName.reserve(Parameters.size());
    pendingParameters.reserve(Parameters.size());
    for (const auto& [key, parameter] : Parameters) {
        // Keys and aliases share one lookup table, so an alias equal to another parameter's key or
        // alias is a fatal error here.
        ZR_VERIFY(parameterByName.emplace(TStringBuf(key), parameter.Get()).second);
        for (const auto& alias : parameter->GetAliases()) {
            ZR_VERIFY(parameterByName.emplace(TStringBuf(alias), parameter.Get()).second);
        }
        pendingParameters.insert(parameter.Get());
    }

    // The cursor must be on the opening of the map itself; a value that starts with attributes is
    // refused as well.
    if ((*cursor)->GetType() != EKsonItemType::BeginMap) {
        ThrowUnexpectedKsonTokenException("map", *cursor, {EKsonItemType::BeginMap});
    }
    cursor->Next();

    auto* factory = GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
    while ((*cursor)->GetType() != EKsonItemType::EndMap) {
        // The key's bytes live in the parser's buffer until the cursor moves.
        auto key = (*cursor)->UncheckedAsString();
        auto it = parameterByName.find(key);
        if (it == parameterByName.end()) {
            if (UnrecognizedStrategy == EUnrecognizedStrategy::Drop) {
                // Both the key and its whole value have to be passed, so that the loop continues
                // at the next key.
                cursor->Next();
                cursor->SkipComplexValue();
                continue;
            }
            // Copied before the cursor moves, since the view would not outlast that.
            TString unrecognizedKey(key);
            cursor->Next();
            if (!Unrecognized) {
                Unrecognized = factory->CreateMap();
            }
            // A key repeated in the stream, or kept by an earlier load, ends up with its last
            // value.
            Unrecognized->RemoveChild(unrecognizedKey);
            INodePtr value;
            Deserialize(value, cursor);
            ZR_VERIFY(Unrecognized->AddChild(unrecognizedKey, value));
            continue;
        }

        auto* parameter = it->second;
        TString childPath;
        childPath.reserve(path.size() + 1 + key.size());
        childPath += path;
        childPath += '/';
        childPath += key;
        cursor->Next();

        // Without aliases the value is read straight from the stream, so a repeated key is simply
        // loaded again.
        if (parameter->GetAliases().empty()) {
            parameter->Load(cursor, childPath, std::nullopt);
        } else {
            // The value is kept as binary KSON so that a later name of the same parameter
            // can be compared with it.
            TString data;
            {
                TStringOutput output(data);
                // The writer and the parser below use the same nesting limit, so a value that
                // could be stored can also be read back.
                TCheckedKsonTokenWriter writer(&output, EKsonType::Node, /*nestingLevelLimit*/ 256);
                cursor->TransferComplexValue(&writer);
                writer.Flush();
            }
            // The name is cut out of the path, because the view of the key ceased to be valid when
            // the cursor moved. With path /x and key b, childPath is /x/b and the cut starts at 3.
            TStringBuf name = TStringBuf(childPath).substr(path.size() + 1);
            auto valueIt = aliasedValues.find(TStringBuf(parameter->GetKey()));
            // A later name is compared and not loaded. With key a and alias b, {b=1;a=1} loads the
            // 1 found under b and then checks that a agrees. The comparison is made on nodes, not
            // on the stored bytes.
            if (valueIt != aliasedValues.end()) {
                auto storedValue = ParseNode(valueIt->second);
                auto newValue = ParseNode(data);
                if (!AreNodesEqual(storedValue, newValue)) {
                    ThrowAliasConflict(parameter->GetKey(), name, storedValue, newValue);
                }
            } else {
                TMemoryInput input(data.data(), data.size());
                TKsonPullParser parser(&input, EKsonType::Node, /*nestingLevelLimit*/ 256);
                TKsonPullParserCursor valueCursor(&parser);
                parameter->Load(&valueCursor, childPath, std::nullopt);
                aliasedValues.emplace(TStringBuf(parameter->GetKey()), std::move(data));
            }
        }
        // Erasing is harmless for a key seen before, as repeated keys and aliases lead to the same
        // parameter.
        pendingParameters.erase(parameter);
    }
    // Steps over the end of the map, leaving the cursor after the value as the enclosing loader
    // expects.
    cursor->Next();

    // A null cursor tells the parameter that it was absent, which throws if it has no default. The
    // set has no defined order, so with several missing parameters the one reported is not fixed.
    for (auto* parameter : pendingParameters) {
        parameter->Load(static_cast<TKsonPullParserCursor*>(nullptr), path + "/" + parameter->GetKey(), std::nullopt);
    }

    if (postprocess) {
        Postprocess(path);
    }
}

// Parameters come first, nested objects included, so the object's own postprocessors can count on
// fields that passed their validators. The first failure ends the run. Paths use the main key even
// if the value came under an alias.
void TKsonSerializableLite::Postprocess(const TString& path) const
{
    for (const auto& [key, parameter] : Parameters) {
        parameter->Postprocess(path + "/" + key);
    }
    for (const auto& postprocessor : Postprocessors) {
        try {
            postprocessor();
        } catch (const std::exception& ex) {
            NDetail::ThrowPostprocessError(path, ex);
        }
    }
}

// Preprocessors run last and can therefore override what the parameters' defaults have set.
void TKsonSerializableLite::SetDefaults()
{
    for (const auto& [key, parameter] : Parameters) {
        parameter->SetDefaults();
    }
    for (const auto& preprocessor : Preprocessors) {
        preprocessor();
    }
}

void TKsonSerializableLite::Save(IKsonConsumer* consumer) const
{
    consumer->OnBeginMap();

    std::vector<const IParameter*> parameters;
    parameters.reserve(Parameters.size());
    for (const auto& [key, parameter] : Parameters) {
        parameters.push_back(parameter.Get());
    }
    // Sorted by key, so the output does not depend on the order of the registry.
    std::sort(parameters.begin(), parameters.end(), [](const IParameter* lhs, const IParameter* rhs) {
        return lhs->GetKey() < rhs->GetKey();
    });
    for (const auto* parameter : parameters) {
        if (!parameter->CanOmitValue()) {
            consumer->OnKeyedItem(parameter->GetKey());
            parameter->Save(consumer);
        }
    }

    // Kept keys follow the parameters and are sorted among themselves, so the map as a whole need
    // not be in order.
    if (Unrecognized) {
        auto children = Unrecognized->GetChildren();
        std::sort(children.begin(), children.end(), [](const auto& lhs, const auto& rhs) {
            return lhs.first < rhs.first;
        });
        for (const auto& [key, child] : children) {
            consumer->OnKeyedItem(key);
            Serialize(child, consumer);
        }
    }

    consumer->OnEndMap();
}

THashSet<TString> TKsonSerializableLite::GetRegisteredKeys() const
{
    THashSet<TString> result;
    for (const auto& [key, parameter] : Parameters) {
        result.insert(key);
        for (const auto& alias : parameter->GetAliases()) {
            result.insert(alias);
        }
    }
    return result;
}

IMapNodePtr TKsonSerializableLite::GetRecursiveUnrecognized() const
{
    return GetUnrecognizedRecursively();
}

IMapNodePtr TKsonSerializableLite::GetUnrecognizedRecursively() const
{
    // The kept keys are cloned because nested results are added below, and those must not end up
    // in this object's own map, which Save writes out.
    auto result = Unrecognized
        ? CloneNode(Unrecognized)->AsMap()
        : GetEphemeralNodeFactory(/*shouldHideAttributes*/ false)->CreateMap();
    for (const auto& [key, parameter] : Parameters) {
        auto unrecognized = parameter->GetUnrecognizedRecursively();
        if (unrecognized && unrecognized->GetChildCount() > 0) {
            // A kept key equal to a parameter's key stays; the nested keys are dropped.
            result->AddChild(key, unrecognized);
        }
    }
    return result;
}

// Parameters are merely flagged here; nested objects take over the strategy when they are loaded.
void TKsonSerializableLite::SetUnrecognizedStrategy(EUnrecognizedStrategy strategy)
{
    UnrecognizedStrategy = strategy;
    if (strategy == EUnrecognizedStrategy::KeepRecursive) {
        for (const auto& [key, parameter] : Parameters) {
            parameter->SetKeepUnrecognizedRecursively();
        }
    }
}

void TKsonSerializableLite::RegisterPreprocessor(std::function<void()> preprocessor)
{
    Preprocessors.push_back(std::move(preprocessor));
}

void TKsonSerializableLite::RegisterPostprocessor(std::function<void()> postprocessor)
{
    Postprocessors.push_back(std::move(postprocessor));
}

////////////////////////////////////////////////////////////////////////////////

void Serialize(const TKsonSerializableLite& value, IKsonConsumer* consumer)
{
    value.Save(consumer);
}

void Deserialize(TKsonSerializableLite& value, INodePtr node)
{
    // The empty path makes error paths start at this object, as in /a for its key a.
    value.Load(std::move(node), /*postprocess*/ true, /*setDefaults*/ true, /*path*/ TString());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
