#pragma once

// Body notations other than protobuf. A request or response body travels as protobuf
// wire bytes, as JSON or as KSON; the converters registered here turn an enveloped body
// (an 8-byte header announcing an empty envelope, then the bytes) of one notation into
// the other. KSON and JSON are registered before main; protobuf has no converter. The
// registry is only read after start-up, so conversions may run on any thread; a custom
// converter must be registered before any lookup can race with it.
//
//   auto wire = ConvertMessageFromFormat(jsonBody, EMessageFormat::Json,
//       ReflectProtobufMessageType<NProto::TReqGet>(), NKson::TKsonString());

#include "public.h"

#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/memory/ref.h>

#include <util/generic/hash.h>

namespace NZR::NKson {

class TProtobufMessageType;

} // namespace NZR::NKson

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

//! The largest number of bytes one body may carry into or out of a converter.
constexpr size_t MaxConvertedBodySize = (size_t(1) << 31) - 1;

//! The bound on the memory a converter's parser may use for one body.
constexpr int64_t ConvertedBodyMemoryLimit = int64_t(1) << 28;

struct IMessageFormat
{
    virtual ~IMessageFormat() = default;

    //! `body` is in this converter's notation; returns the message's protobuf wire bytes.
    virtual TSharedRef ConvertFrom(
        const TSharedRef& body,
        const NKson::TProtobufMessageType* messageType,
        const NKson::TKsonString& formatOptions) = 0;

    //! `body` holds protobuf wire bytes; returns the message in this converter's notation.
    virtual TSharedRef ConvertTo(
        const TSharedRef& body,
        const NKson::TProtobufMessageType* messageType,
        const NKson::TKsonString& formatOptions) = 0;
};

using TMessageFormatRegistry = THashMap<EMessageFormat, IMessageFormat*>;

TMessageFormatRegistry& GetMessageFormatRegistry();

//! Throws "Unsupported message format ..." when the format has no converter.
IMessageFormat* GetMessageFormatOrThrow(EMessageFormat format);

//! The format must have no converter yet (fatal otherwise); the converter is not owned
//! and must outlive every conversion.
void RegisterCustomMessageFormat(EMessageFormat format, IMessageFormat* formatHandler);

TSharedRef ConvertMessageToFormat(
    const TSharedRef& message,
    EMessageFormat format,
    const NKson::TProtobufMessageType* messageType,
    const NKson::TKsonString& formatOptions);

TSharedRef ConvertMessageFromFormat(
    const TSharedRef& message,
    EMessageFormat format,
    const NKson::TProtobufMessageType* messageType,
    const NKson::TKsonString& formatOptions);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
