// Fuzz target of the tree builder and visitor: any input the push parser accepts (the
// first byte picks node, list fragment or map fragment) is built into a tree; writing
// the tree and building again must give the same text, in text and in binary form.
// Repeated keys are rejected with an error, never a crash.

#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node_serialize.h>

#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/str.h>

#include <cstdint>
#include <cstdlib>

using namespace NZR;
using namespace NZR::NKTree;
using NZR::NKson::EKsonFormat;
using NZR::NKson::EKsonType;
using NZR::NKson::TKsonString;

namespace {

INodePtr Build(TStringBuf kson, EKsonType type)
{
    return ConvertToNode(TKsonString(kson, type), GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
}

TString Write(const INodePtr& node, EKsonFormat format)
{
    TStringStream stream;
    NKson::TKsonWriter writer(&stream, format);
    Serialize(node, &writer);
    return stream.Str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    auto type = static_cast<EKsonType>(data[0] % 3);
    TStringBuf input(reinterpret_cast<const char*>(data) + 1, size - 1);

    INodePtr tree;
    try {
        tree = Build(input, type);
    } catch (const TErrorException&) {
        return 0;
    }

    // A tree that parsed may still refuse to be written: an "opaque" attribute that
    // is not a boolean fails the walk.
    TString text;
    try {
        text = Write(tree, EKsonFormat::Text);
    } catch (const TErrorException&) {
        return 0;
    }
    if (Write(Build(text, EKsonType::Node), EKsonFormat::Text) != text) {
        std::abort();
    }
    auto binary = Write(tree, EKsonFormat::Binary);
    if (Write(Build(binary, EKsonType::Node), EKsonFormat::Text) != text) {
        std::abort();
    }
    return 0;
}
