#pragma once

// RPC messages: a shared array of byte ranges. Part 0 is a 4-byte little-endian type tag
// ("rpci" for a request, "rpco" for a response) followed by the serialized protobuf
// header; part 1 is the body and parts 2 and up the attachments. An error response is
// the header part alone. Builders copy only the header; body and attachments are shared.
// Stateless free functions, callable from any thread.
//
//   auto message = CreateRequestMessage(header, body, {});
//   NProto::TRequestHeader parsed;
//   if (ParseRequestHeader(message, &parsed)) { ... }

#include "public.h"

#include <zr/zr/core/misc/error.h>

#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <library/cpp/zr/memory/ref.h>

#include <cstdint>
#include <vector>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM_WITH_UNDERLYING_TYPE(EMessageType, uint32_t,
    ((Request)(0x69637072))((Response)(0x6f637072)));

//! The bytes in front of the protobuf header in part 0.
struct TFixedMessageHeader
{
    EMessageType Type;
};

static_assert(sizeof(TFixedMessageHeader) == 4);

////////////////////////////////////////////////////////////////////////////////

TSharedRefArray CreateRequestMessage(
    const NProto::TRequestHeader& header,
    TSharedRef body,
    const std::vector<TSharedRef>& attachments);

TSharedRefArray CreateResponseMessage(
    const NProto::TResponseHeader& header,
    TSharedRef body,
    const std::vector<TSharedRef>& attachments);

//! A one-part response message.
TSharedRefArray CreateErrorResponseMessage(const NProto::TResponseHeader& header);

//! A one-part response message whose header carries the error (nothing for an OK error).
TSharedRefArray CreateErrorResponseMessage(const TError& error);

//! The tag of part 0; 0 when the message is null, empty or part 0 is shorter than 4 bytes.
EMessageType GetMessageType(const TSharedRefArray& message);

//! False unless the message is a request whose header bytes parse; missing required
//! fields are accepted.
bool ParseRequestHeader(const TSharedRefArray& message, NProto::TRequestHeader* header);

bool TryParseResponseHeader(const TSharedRefArray& message, NProto::TResponseHeader* header);

//! A new request message with part 0 rebuilt from `header` and every other part shared.
//! `message` must be a request message.
TSharedRefArray SetRequestHeader(const TSharedRefArray& message, const NProto::TRequestHeader& header);

//! OK, or the first size limit the message breaks (TransportError).
TError CheckBusMessageLimits(const TSharedRefArray& message);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
