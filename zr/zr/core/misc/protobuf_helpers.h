#pragma once

// Protobuf messages to shared byte ranges and back: the plain wire form, the form
// compressed by a codec, and the envelope form (an 8-byte fixed header and a small
// envelope message naming the codec, then the compressed wire bytes). Also joins
// shared ranges into one buffer. Free functions without state: any thread may call
// them, on different messages.

#include <zr/zr/core/compression/public.h>

#include <library/cpp/zr/memory/ref.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// The sum of the lengths.
size_t GetByteSize(const std::vector<TSharedRef>& refs);

// Copies the concatenation into `dst`, which must be exactly as long.
void MergeRefsToRef(const std::vector<TSharedRef>& refs, TMutableRef dst);

// The concatenation in one new buffer tagged TTag.
template <class TTag>
TSharedRef MergeRefsToRef(const std::vector<TSharedRef>& refs)
{
    auto buffer = TSharedMutableRef::Allocate<TTag>(GetByteSize(refs), /*initializeStorage*/ false);
    MergeRefsToRef(refs, buffer);
    return buffer;
}

////////////////////////////////////////////////////////////////////////////////

struct TSerializedMessageTag
{ };

// The fixed header of the envelope form.
#pragma pack(push, 4)
struct TEnvelopeFixedHeader
{
    uint32_t EnvelopeSize;
    uint32_t MessageSize;
};
#pragma pack(pop)

static_assert(sizeof(TEnvelopeFixedHeader) == 8);

// The message's wire bytes. With `partial` false a message that lacks required fields
// ends the process. Throws TErrorException for a message of 2 GiB - 1 bytes or more.
TSharedRef SerializeProtoToRef(const google::protobuf::MessageLite& message, bool partial);

// Required fields are not checked.
bool TryDeserializeProto(google::protobuf::MessageLite* message, TRef data);

TSharedRef SerializeProtoToRefWithEnvelope(
    const google::protobuf::MessageLite& message,
    NCompression::ECodec codecId,
    bool partial);

// False for malformed or undecodable data, an unknown codec included.
bool TryDeserializeProtoWithEnvelope(google::protobuf::MessageLite* message, TRef data);

TSharedRef SerializeProtoToRefWithCompression(
    const google::protobuf::MessageLite& message,
    NCompression::ECodec codecId,
    bool partial);

// Throws the codec table's error for an id without a codec; false for data that does not
// decompress or parse.
bool TryDeserializeProtoWithCompression(
    google::protobuf::MessageLite* message,
    TRef data,
    NCompression::ECodec codecId);

// A copy of `data` behind a fixed header announcing an empty envelope. Throws
// TErrorException for data of 4 GiB or more.
TSharedRef PushEnvelope(const TSharedRef& data);

// The bytes after the fixed header, sharing `data`'s holder. Throws TErrorException when
// the header is missing or announces a non-empty envelope.
TSharedRef PopEnvelope(const TSharedRef& data);

namespace NDetail {

// `size` as a 32-bit integer; throws "Protobuf message size exceeds 2GB" from 2^31 - 1 on.
int CheckedCastToI32(uint64_t size);

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
