#pragma once

// JSON text to KSON events: one JSON value (EKsonType::Node) or any number of values one
// after another (EKsonType::ListFragment, each value one list item); map fragments are not
// supported. By default every top-level value is built as a node tree first, charged
// against the configuration's memory limit, and then emitted with "$value",
// "$attributes" and "$type" decoded and "$$"-escaped keys unescaped; with "plain" every
// token goes on at once. Arrays and objects may nest 256 levels deep.
//
//   ParseJson(&input, &consumer, config, EKsonType::Node);
//
// Failures are TErrorException ("Error parsing JSON" with the tokenizer's text as inner
// error, among others). A parser serves one input on one thread.

#include "config.h"

#include <library/cpp/zr/kson/consumer.h>

#include <util/stream/input.h>

#include <memory>

namespace NZR::NJson {

////////////////////////////////////////////////////////////////////////////////

class TJsonParser
{
public:
    //! A null configuration means the defaults. Refuses a "buffer_size" outside
    //! [MinBufferSize, MaxBufferSize] and the pretty format for list fragments.
    TJsonParser(NKson::IKsonConsumer* consumer, TJsonFormatConfigPtr config, NKson::EKsonType type);
    ~TJsonParser();

    TJsonParser(const TJsonParser&) = delete;
    TJsonParser& operator=(const TJsonParser&) = delete;

    //! Reads the stream to its end.
    void Parse(IInputStream* input);

    static constexpr int MinBufferSize = 1;
    static constexpr int MaxBufferSize = 64 * 1024 * 1024;

    class TImpl;

private:
    const std::unique_ptr<TImpl> Impl_;
};

void ParseJson(
    IInputStream* input,
    NKson::IKsonConsumer* consumer,
    TJsonFormatConfigPtr config = nullptr,
    NKson::EKsonType type = NKson::EKsonType::Node);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NJson
