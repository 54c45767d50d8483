/*
 * Turns enveloped RPC bodies from protobuf wire bytes into KSON or JSON text and back by streaming
 * a parser of one notation into a writer of the other. The two public conversion calls pick a
 * handler from a process-wide table by format; the handler strips the envelope, converts the bytes
 * and puts the result in a new empty envelope. Both handlers enter themselves in the table from
 * their constructors as file-scope objects, so a lookup succeeds only after those objects are
 * initialised. Failures leave as exceptions.
 */
#include "message_format.h"

#include <zr/zr/core/json/config.h>
#include <zr/zr/core/json/json_parser.h>
#include <zr/zr/core/json/json_writer.h>
#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/protobuf_helpers.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

namespace NZR::NRpc {

using namespace NKson;
using namespace NJson;

////////////////////////////////////////////////////////////////////////////////

namespace {

// The bytes after the empty envelope. The protobuf streams and the envelope's size field
// take 32-bit lengths, so a larger body is refused before anything reads it.
TSharedRef UnwrapBody(const TSharedRef& body)
{
    // The size counts the envelope as well as the message. This bound also keeps
    // static_cast<int>(wire.Size()) in both ConvertTo methods from overflowing: 2147483647 passes,
    // 2147483648 throws.
    if (body.Size() > MaxConvertedBodySize) {
        THROW_ERROR_EXCEPTION(
            NRpc::EErrorCode::TransportError,
            "RPC message body is too large: %v > %v",
            body.Size(),
            MaxConvertedBodySize);
    }
    return PopEnvelope(body);
}

// The string is moved into the shared ref, which then owns the bytes, so callers hand over their
// buffer instead of copying it.
TSharedRef WrapBody(TString bytes)
{
    return PushEnvelope(TSharedRef::FromString(std::move(bytes)));
}

// Null options keep the defaults of a new config. Anything else is loaded as a KSON node, and
// options that do not parse or do not fit throw from here.
TJsonFormatConfigPtr MakeJsonFormatConfig(const TKsonString& formatOptions)
{
    auto config = New<TJsonFormatConfig>();
    if (formatOptions) {
        auto node = NKTree::ConvertToNode(formatOptions, NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
        config->Load(node, /*postprocess*/ true, /*setDefaults*/ true, /*path*/ TString());
    }
    // Set after Load so that the bound holds whatever the caller's options contain.
    config->MemoryLimit = ConvertedBodyMemoryLimit;
    return config;
}

class TKsonMessageFormat
    : public IMessageFormat
{
public:
    TKsonMessageFormat()
    {
        // The registry keeps this raw pointer, so the object needs static lifetime; a second
        // instance would hit the check in RegisterCustomMessageFormat.
        RegisterCustomMessageFormat(EMessageFormat::Kson, this);
    }

    TSharedRef ConvertFrom(
        const TSharedRef& body,
        const TProtobufMessageType* messageType,
        const TKsonString& /*formatOptions*/) override
    {
        auto kson = UnwrapBody(body);
        std::string wire;
        {
            // StringOutputStream grows the string ahead of what is written and trims it later, so
            // `wire` is taken only after this scope has ended the writer and the stream.
            google::protobuf::io::StringOutputStream output(&wire);
            auto writer = CreateProtobufWriter(&output, messageType);
            ParseKsonStringBuffer(
                kson.ToStringBuf(),
                EKsonType::Node,
                writer.get(),
                TKsonParserConfig{
                    .TrackLinePositions = false,
                    .MemoryLimit = ConvertedBodyMemoryLimit,
                    .KeepErrorContext = true,
                    .MaxNestingLevel = 256,
                });
        }
        return WrapBody(TString(std::move(wire)));
    }

    TSharedRef ConvertTo(
        const TSharedRef& body,
        const TProtobufMessageType* messageType,
        const TKsonString& /*formatOptions*/) override
    {
        auto wire = UnwrapBody(body);
        google::protobuf::io::ArrayInputStream input(wire.Begin(), static_cast<int>(wire.Size()));
        TString kson;
        {
            // The writer is declared after its output and so is destroyed first; both are gone
            // before `kson` is moved out.
            TStringOutput output(kson);
            TKsonWriter writer(&output, EKsonFormat::Text, EKsonType::Node, /*enableRaw*/ false, /*indent*/ 4);
            ParseProtobuf(&writer, &input, messageType);
        }
        return WrapBody(std::move(kson));
    }
};

class TJsonMessageFormat
    : public IMessageFormat
{
public:
    TJsonMessageFormat()
    {
        RegisterCustomMessageFormat(EMessageFormat::Json, this);
    }

    TSharedRef ConvertFrom(
        const TSharedRef& body,
        const TProtobufMessageType* messageType,
        const TKsonString& formatOptions) override
    {
        auto json = UnwrapBody(body);
        std::string wire;
        {
            google::protobuf::io::StringOutputStream output(&wire);
            auto writer = CreateProtobufWriter(&output, messageType);
            TMemoryInput input(json.Begin(), json.Size());
            // Built before ParseJson, so bad options are reported before the JSON text is read. A
            // bad envelope is still reported earlier, by UnwrapBody.
            auto config = MakeJsonFormatConfig(formatOptions);
            ParseJson(&input, writer.get(), config, EKsonType::Node);
        }
        return WrapBody(TString(std::move(wire)));
    }

    TSharedRef ConvertTo(
        const TSharedRef& body,
        const TProtobufMessageType* messageType,
        const TKsonString& formatOptions) override
    {
        auto wire = UnwrapBody(body);
        google::protobuf::io::ArrayInputStream input(wire.Begin(), static_cast<int>(wire.Size()));
        TString json;
        {
            TStringOutput output(json);
            auto config = MakeJsonFormatConfig(formatOptions);
            auto consumer = CreateJsonConsumer(&output, EKsonType::Node, config);
            ParseProtobuf(consumer.get(), &input, messageType);
            // Pushes out what the consumer still buffers; without it the text moved out below
            // could lack its end.
            consumer->Flush();
        }
        return WrapBody(std::move(json));
    }
};

// Registered in this order during static initialisation; never destroyed.
TKsonMessageFormat KsonFormat;
TJsonMessageFormat JsonFormat;

} // namespace

////////////////////////////////////////////////////////////////////////////////

TMessageFormatRegistry& GetMessageFormatRegistry()
{
    // Created on first use, which lets a static constructor in another source file register a
    // handler whatever the initialisation order.
    static TMessageFormatRegistry registry;
    return registry;
}

IMessageFormat* GetMessageFormatOrThrow(EMessageFormat format)
{
    const auto& registry = GetMessageFormatRegistry();
    auto it = registry.find(format);
    // find() adds no entry for an unknown format, so lookups leave the table unchanged. The null
    // test covers a slot that exists without a handler.
    if (it == registry.end() || !it->second) {
        THROW_ERROR_EXCEPTION("Unsupported message format %Qlv", format);
    }
    return it->second;
}

void RegisterCustomMessageFormat(EMessageFormat format, IMessageFormat* formatHandler)
{
    // operator[] creates a null slot for a new format, which passes; a slot that already has a
    // handler is fatal rather than replaced.
    ZR_VERIFY(!GetMessageFormatRegistry()[format]);
    GetMessageFormatRegistry()[format] = formatHandler;
}

// A format without a handler, such as Protobuf, throws before the body is looked at.
TSharedRef ConvertMessageToFormat(
    const TSharedRef& message,
    EMessageFormat format,
    const TProtobufMessageType* messageType,
    const TKsonString& formatOptions)
{
    return GetMessageFormatOrThrow(format)->ConvertTo(message, messageType, formatOptions);
}

TSharedRef ConvertMessageFromFormat(
    const TSharedRef& message,
    EMessageFormat format,
    const TProtobufMessageType* messageType,
    const TKsonString& formatOptions)
{
    return GetMessageFormatOrThrow(format)->ConvertFrom(message, messageType, formatOptions);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
