#pragma once

// KSON events to JSON text, in two layers.
//
// IJsonWriter (TJsonWriter, made by CreateJsonWriter) writes exactly the JSON tokens that
// KSON-shaped events name, compact or pretty, into its own buffer, and moves the text to
// its output stream on Flush. It refuses attributes and raw KSON.
//
// IJsonConsumer (TJsonConsumer, made by CreateJsonConsumer) maps the whole KSON data model
// onto JSON under a TJsonFormatConfig and drives a JSON writer: attributes and type
// annotations become objects with the special keys "$attributes", "$type", "$incomplete"
// and "$value"; keys that begin with "$" get one more; long strings are cut; NaN and the
// infinities are written as the options say.
//
//   auto consumer = CreateJsonConsumer(&output, EKsonType::Node, New<TJsonFormatConfig>());
//   Serialize(node, consumer.get());
//   consumer->Flush();
//
// Output reaches the stream only through Flush (and, between the items of a list
// fragment, by itself). A writer or consumer is used by one thread at a time; the
// configuration is read at every event and must not change meanwhile.

#include "config.h"

#include <library/cpp/zr/kson/consumer.h>

#include <util/stream/output.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

struct IJsonWriter
    : public NKson::IFlushableKsonConsumer
{
    //! Flushes, lets a new top-level value begin and writes "\n" to the stream.
    virtual void StartNextValue() = 0;
    //! Bytes flushed plus bytes buffered; the newlines of StartNextValue do not count.
    virtual uint64_t GetWrittenByteCount() const = 0;
};

//! The stream is not owned and must outlive the writer.
std::unique_ptr<IJsonWriter> CreateJsonWriter(IOutputStream* output, bool pretty = false);

////////////////////////////////////////////////////////////////////////////////

struct IJsonConsumer
    : public NKson::IFlushableKsonConsumer
{
    //! Sets "annotate_with_types" of the configuration object itself: every holder of it
    //! sees the change.
    virtual void SetAnnotateWithTypesParameter(bool value) = 0;
    //! A string cut to `weightLimit` bytes (and marked "$incomplete") in every attributes
    //! mode; string_length_limit is not consulted.
    virtual void OnStringScalarWeightLimited(TStringBuf value, std::optional<int64_t> weightLimit) = 0;
    //! One node given as its encoded KSON; longer than `weightLimit` bytes, an empty string
    //! marked "$incomplete" with the type "any" takes its place.
    virtual void OnNodeWeightLimited(TStringBuf kson, std::optional<int64_t> weightLimit) = 0;
};

//! Map fragments are refused. The writer is created pretty when the format says so.
std::unique_ptr<IJsonConsumer> CreateJsonConsumer(
    IOutputStream* output,
    NKson::EKsonType type = NKson::EKsonType::Node,
    TJsonFormatConfigPtr config = New<TJsonFormatConfig>());

//! A consumer over a writer that it does not own (it must outlive the consumer).
std::unique_ptr<IJsonConsumer> CreateJsonConsumer(
    IJsonWriter* writer,
    NKson::EKsonType type,
    TJsonFormatConfigPtr config);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
