#pragma once

// Python objects to KSON events (Serialize) and tree nodes to the KSON value classes of
// zr.kson.kson_types (Deserialize). Both run under the interpreter lock.

#include "error.h"

#include <zr/zr/python/common/helpers.h>

#include <zr/zr/core/ktree/node.h>

#include <library/cpp/zr/kson/consumer.h>

#include <optional>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! Lists, maps and attribute maps nested deeper than this are refused, so that what is
//! written loads again (the readers' nesting limit of 256 lets 255 containers pass); a
//! self-containing list ends here too.
constexpr int MaxSerializeDepth = 255;

//! Writes one value with its attributes; a MapFragment top-level mapping is written as
//! its keyed items only, and any other top-level value, or attributes of that mapping,
//! are refused before the consumer gets an event. A null context is replaced by one of
//! the call's own.
void Serialize(
    const Py::Object& object,
    NKson::IKsonConsumer* consumer,
    const std::optional<TString>& encoding,
    bool ignoreInnerAttributes,
    NKson::EKsonType ksonType,
    bool sortKeys,
    int depth,
    TContext* context);

//! Converts the node into `result` (which is released first).
void Deserialize(Py::Object& result, const INodePtr& node, const std::optional<TString>& encoding);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree

namespace NZR::NPython {

//! The class of that name from zr.kson.kson_types called with `value`, its
//! "attributes" set to `attributes`.
Py::Object CreateKsonObject(const std::string& className, const Py::Object& value, const Py::Object& attributes);

//! The KSON bytes of a str (encoded with the encoding), a bytes object or a
//! KsonStringProxy; `holder` receives the object that owns the bytes.
TStringBuf EncodeStringObject(PyObject* object, const std::optional<TString>& encoding, TContext* context, TPyRef* holder);

//! Reads the `encoding` argument: absent gives "utf-8", None gives none.
std::optional<TString> ParseEncodingArgument(Py::Tuple& args, Py::Dict& kwargs);

extern const std::optional<TString> DefaultEncoding;

} // namespace NZR::NPython
