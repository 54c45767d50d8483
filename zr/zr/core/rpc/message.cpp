/*
 * Builds and reads RPC messages as arrays of shared parts. Part 0 is a fixed header carrying the
 * message type, followed by the protobuf header; part 1 is the body and the rest are attachments.
 * An error response has part 0 alone. Creation sizes the protobuf header first and then writes it
 * into the builder's own space, while body and attachments are added as references. Parsing checks
 * the type before it touches the protobuf bytes.
 */
#include "message.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/misc/protobuf_helpers.h>

#include <cstring>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

namespace {

// 2^28 = 268435456 parts, counting the header and the body.
constexpr size_t MaxMessagePartCount = size_t(1) << 28;

// Also stores the size inside the message, through ByteSizeLong. It must run before
// SerializeAndAddProtoWithHeader on the same header, with no change to the header in between;
// otherwise the cached size would be stale and the write would not match the space.
size_t GetAllocationSpaceForProtoWithHeader(const google::protobuf::MessageLite& header)
{
    return sizeof(TFixedMessageHeader) + header.ByteSizeLong();
}

void SerializeAndAddProtoWithHeader(
    TSharedRefArrayBuilder* builder,
    const TFixedMessageHeader& fixedHeader,
    const google::protobuf::MessageLite& header)
{
    // The size was computed (and cached in the message) by GetAllocationSpaceForProtoWithHeader.
    auto ref = builder->AllocateAndAdd(sizeof(TFixedMessageHeader) + header.GetCachedSize());
    auto* ptr = ref.Begin();
    uint32_t type = static_cast<uint32_t>(fixedHeader.Type);
    // Written byte by byte, lowest first, so the encoding does not depend on the host's byte
    // order. A type value of 0x01020304 would be stored as 04 03 02 01.
    uint8_t tag[4] = {
        static_cast<uint8_t>(type),
        static_cast<uint8_t>(type >> 8),
        static_cast<uint8_t>(type >> 16),
        static_cast<uint8_t>(type >> 24),
    };
    std::memcpy(ptr, tag, sizeof(tag));
    // The protobuf bytes start after the whole fixed header, the same offset that
    // DeserializeFromProtoWithHeader skips.
    header.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(ptr + sizeof(TFixedMessageHeader)));
}

// Returns false for data shorter than the fixed header or for malformed protobuf; the target may
// then be partly filled. Partial parsing accepts a header that lacks required fields. Data that
// ends right after the fixed header parses as an empty message.
bool DeserializeFromProtoWithHeader(google::protobuf::MessageLite* header, TRef data)
{
    if (data.Size() < sizeof(TFixedMessageHeader)) {
        return false;
    }
    return header->ParsePartialFromArray(
        data.Begin() + sizeof(TFixedMessageHeader),
        static_cast<int>(data.Size() - sizeof(TFixedMessageHeader)));
}

TSharedRefArray CreateMessage(
    EMessageType type,
    const google::protobuf::MessageLite& header,
    TSharedRef body,
    const std::vector<TSharedRef>& attachments)
{
    // Two extra parts for header and body: three attachments make five parts. The second argument
    // reserves space for the header only.
    TSharedRefArrayBuilder builder(
        attachments.size() + 2,
        GetAllocationSpaceForProtoWithHeader(header),
        GetRefCountedTypeCookie<TSerializedMessageTag>());
    SerializeAndAddProtoWithHeader(&builder, TFixedMessageHeader{type}, header);
    builder.Add(std::move(body));
    for (const auto& attachment : attachments) {
        builder.Add(attachment);
    }
    return builder.Finish();
}

// A message of another type is refused before parsing, which leaves the caller's header untouched.
bool TryParseHeader(const TSharedRefArray& message, EMessageType type, google::protobuf::MessageLite* header)
{
    if (GetMessageType(message) != type) {
        return false;
    }
    return DeserializeFromProtoWithHeader(header, message[0]);
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TSharedRefArray CreateRequestMessage(
    const NProto::TRequestHeader& header,
    TSharedRef body,
    const std::vector<TSharedRef>& attachments)
{
    return CreateMessage(EMessageType::Request, header, std::move(body), attachments);
}

TSharedRefArray CreateResponseMessage(
    const NProto::TResponseHeader& header,
    TSharedRef body,
    const std::vector<TSharedRef>& attachments)
{
    return CreateMessage(EMessageType::Response, header, std::move(body), attachments);
}

TSharedRefArray CreateErrorResponseMessage(const NProto::TResponseHeader& header)
{
    TSharedRefArrayBuilder builder(
        1,
        GetAllocationSpaceForProtoWithHeader(header),
        GetRefCountedTypeCookie<TSerializedMessageTag>());
    SerializeAndAddProtoWithHeader(&builder, TFixedMessageHeader{EMessageType::Response}, header);
    return builder.Finish();
}

TSharedRefArray CreateErrorResponseMessage(const TError& error)
{
    NProto::TResponseHeader header;
    if (!error.IsOK()) {
        ToProto(header.mutable_error(), error);
    }
    // For an OK error the header goes out with its error field unset.
    return CreateErrorResponseMessage(header);
}

// Yields 0 for a null or empty message and for a first part too short to hold the fixed header.
// Any other value is returned as read, so it may match no enumerator and callers must compare it
// with the type they expect.
EMessageType GetMessageType(const TSharedRefArray& message)
{
    if (!message || message.Size() == 0) {
        return static_cast<EMessageType>(0);
    }
    const auto& part = message[0];
    if (part.Size() < sizeof(TFixedMessageHeader)) {
        return static_cast<EMessageType>(0);
    }
    uint8_t tag[4];
    std::memcpy(tag, part.Begin(), sizeof(tag));
    return static_cast<EMessageType>(
        uint32_t(tag[0]) | (uint32_t(tag[1]) << 8) | (uint32_t(tag[2]) << 16) | (uint32_t(tag[3]) << 24));
}

bool ParseRequestHeader(const TSharedRefArray& message, NProto::TRequestHeader* header)
{
    return TryParseHeader(message, EMessageType::Request, header);
}

bool TryParseResponseHeader(const TSharedRefArray& message, NProto::TResponseHeader* header)
{
    return TryParseHeader(message, EMessageType::Response, header);
}

// Returns a new message with the given header; the old one is left as it was. The argument must
// already be a request. Every part from index 1 on is shared with the old message, so the cost
// does not grow with the size of the body.
TSharedRefArray SetRequestHeader(const TSharedRefArray& message, const NProto::TRequestHeader& header)
{
    ZR_ASSERT(GetMessageType(message) == EMessageType::Request);
    TSharedRefArrayBuilder builder(
        message.Size(),
        GetAllocationSpaceForProtoWithHeader(header),
        GetRefCountedTypeCookie<TSerializedMessageTag>());
    SerializeAndAddProtoWithHeader(&builder, TFixedMessageHeader{EMessageType::Request}, header);
    for (size_t index = 1; index < message.Size(); ++index) {
        builder.Add(message[index]);
    }
    return builder.Finish();
}

TError CheckBusMessageLimits(const TSharedRefArray& message)
{
    // A null message counts as having no parts and passes.
    size_t partCount = message ? message.Size() : 0;
    // The error subtracts header and body to speak of attachments, so its limit reads 268435454.
    // The subtraction cannot wrap, since the count is above 2^28 here.
    if (partCount > MaxMessagePartCount) {
        return TError(
            NRpc::EErrorCode::TransportError,
            "RPC message contains too many attachments: %v > %v",
            partCount - 2,
            MaxMessagePartCount - 2);
    }
    // An error response has only the header part, so there is no body to index.
    if (partCount < 2) {
        return {};
    }
    // A part of exactly the maximum size is accepted, here and for attachments.
    if (message[1].Size() > NBus::MaxMessagePartSize) {
        return TError(
            NRpc::EErrorCode::TransportError,
            "RPC message body is too large: %v > %v",
            message[1].Size(),
            NBus::MaxMessagePartSize);
    }
    // Attachments are numbered from 0 in the error: part 4 is reported as attachment 2. The first
    // one over the limit ends the check.
    for (size_t index = 2; index < partCount; ++index) {
        if (message[index].Size() > NBus::MaxMessagePartSize) {
            return TError(
                NRpc::EErrorCode::TransportError,
                "RPC message attachment %v is too large: %v > %v",
                index - 2,
                message[index].Size(),
                NBus::MaxMessagePartSize);
        }
    }
    return {};
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
