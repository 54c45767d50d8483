#pragma once

// Helpers of the tests of configuration objects (here and in the directories of the
// configuration classes): KSON text to nodes and back, loading by either form, and the
// messages of an error chain.

#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/kson_serializable.h>

#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

namespace NZR::NKTree::NTesting {

////////////////////////////////////////////////////////////////////////////////

inline INodePtr Build(TStringBuf kson)
{
    return ConvertToNode(NKson::TKsonString(kson, NKson::EKsonType::Node), GetEphemeralNodeFactory(false));
}

//! Text KSON with sorted keys, so that equal trees print the same.
inline TString Text(const INodePtr& node)
{
    TStringStream output;
    NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
    Serialize(node, &writer);
    return output.Str();
}

//! The text of what a configuration object saves.
inline TString SavedText(const TKsonSerializableLite& config)
{
    return Text(ConvertToNode(config, GetEphemeralNodeFactory(false)));
}

//! The messages of the error and of its first inner errors, outermost first, joined by
//! " => ".
inline TString Describe(const TError& error)
{
    TString result = error.GetMessage();
    for (const auto* current = &error; !current->InnerErrors().empty();) {
        current = &current->InnerErrors().front();
        result += " => " + current->GetMessage();
    }
    return result;
}

enum class ELoader
{
    Node,
    Cursor,
};

inline const char* LoaderName(ELoader loader)
{
    return loader == ELoader::Node ? "node" : "cursor";
}

//! Loads the object from the KSON text by the node or the cursor form; the cursor must end
//! at the end of the text.
inline void LoadWith(
    ELoader loader,
    TKsonSerializableLite& config,
    TStringBuf text,
    bool postprocess = true,
    bool setDefaults = true,
    const TString& path = {})
{
    if (loader == ELoader::Node) {
        config.Load(Build(text), postprocess, setDefaults, path);
        return;
    }
    TMemoryInput input(text.data(), text.size());
    NKson::TKsonPullParser parser(&input, NKson::EKsonType::Node);
    NKson::TKsonPullParserCursor cursor(&parser);
    config.Load(&cursor, postprocess, setDefaults, path);
    if (cursor->GetType() != NKson::EKsonItemType::EndOfStream) {
        THROW_ERROR_EXCEPTION("The load left the cursor before the end of %Qv", text);
    }
}

//! The saved text after loading, or "error: " and the messages.
inline TString TryLoad(ELoader loader, TKsonSerializableLite& config, TStringBuf text)
{
    try {
        LoadWith(loader, config, text);
        return SavedText(config);
    } catch (const TErrorException& ex) {
        return "error: " + Describe(ex.Error());
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree::NTesting
