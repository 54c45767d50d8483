#pragma once

// TJsonFormatConfig: the options of the conversion between JSON text and KSON, a
// configuration object (ktree/kson_serializable.h) with eleven keys, each with a default:
//
//   auto config = New<TJsonFormatConfig>();                  // all defaults
//   NKTree::Deserialize(*config, ConvertToNode(options, ...)); // {format=pretty; ...}
//
// The parser and the writer keep it by pointer and only read it once it is loaded; it is
// built and loaded on one thread.

#include <zr/zr/core/ktree/kson_serializable.h>

#include <library/cpp/zr/string/enum.h>

#include <cstdint>
#include <optional>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM(EJsonFormat,
    ((Text)(0)) // compact
    ((Pretty)(1)) // indented
);

//! When the writer wraps a node in a map with "$value".
DEFINE_ENUM(EJsonAttributesMode,
    ((Always)(0))((Never)(1)) // attributes dropped; no type annotations, no cut strings
    ((OnDemand)(2)) // only for a node with attributes, a "$type" or an "$incomplete" mark
);

DECLARE_REFCOUNTED_CLASS(TJsonFormatConfig)

class TJsonFormatConfig
    : public NKTree::TKsonSerializable
{
public:
    //! "format": the writer's layout; the parser refuses Pretty with list-fragment input.
    EJsonFormat Format;
    //! "attributes_mode"; the parser decodes "$"-escaped keys unless Never.
    EJsonAttributesMode AttributesMode;
    //! "plain": the parser passes JSON events through without decoding "$value",
    //! "$attributes" and "$type" and without memory accounting.
    bool Plain;
    //! "encode_utf8": byte-to-UTF-8 transcoding of strings and keys, both directions.
    bool EncodeUtf8;
    //! The parser's memory limit per top-level value; not a configuration key.
    int64_t MemoryLimit;
    //! "string_length_limit": the writer cuts longer strings and marks them "$incomplete";
    //! unset means no limit.
    std::optional<int> StringLengthLimit;
    //! "stringify": the writer writes numbers and booleans as strings.
    bool Stringify;
    //! "annotate_with_types": the writer adds "$type" to scalars.
    bool AnnotateWithTypes;
    //! "support_infinity": the writer writes the bare tokens inf and -inf.
    bool SupportInfinity;
    //! "stringify_nan_and_infinity": the writer writes "nan", "inf" and "-inf" as strings.
    bool StringifyNanAndInfinity;
    //! "buffer_size": the parser's read buffer and read size, in bytes.
    int BufferSize;
    //! "skip_null_values": accepted and saved; nothing acts on it.
    bool SkipNullValues;

    //! Registers the keys with their defaults and the check that support_infinity and
    //! stringify_nan_and_infinity are not both set.
    TJsonFormatConfig();
};

DEFINE_REFCOUNTED_TYPE(TJsonFormatConfig)

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
