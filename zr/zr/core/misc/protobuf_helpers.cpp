/*
 * Writers turn a message into wire bytes through SerializeProtoToRef, then may compress them and
 * put a fixed header and an envelope in front; readers undo this in reverse and end in
 * TryDeserializeProto. Malformed data makes the Try functions return false, with codec exceptions
 * caught in a common helper, while PushEnvelope and PopEnvelope throw and a mismatch of computed
 * sizes ends the process. Both serializing allocations share one cached type cookie, and the
 * readers look at the caller's bytes without owning them.
 */
#include "protobuf_helpers.h"

#include <zr/zr/core/compression/codec.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/logging/logger.h>

#include <zr/zr_proto/zr/core/misc/proto/protobuf_helpers.pb.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <limits>

namespace NZR {

using namespace NCompression;

////////////////////////////////////////////////////////////////////////////////

namespace {

// Protobuf's own default of 100 would refuse messages nested deeper than that.
constexpr int ProtobufRecursionLimit = 1024;

// Asks the tracker on first use and keeps the answer. Threads racing on the first call may each
// ask and store; relaxed order is enough because only the cookie value passes through the atomic.
TRefCountedTypeCookie GetSerializedMessageCookie()
{
    static std::atomic<TRefCountedTypeCookie> Cookie{NullRefCountedTypeCookie};
    auto cookie = Cookie.load(std::memory_order_relaxed);
    if (cookie == NullRefCountedTypeCookie) {
        cookie = TRefCountedTrackerFacade::GetCookie(
            GetRefCountedTypeKey<TSerializedMessageTag>(),
            sizeof(TSerializedMessageTag),
            TSourceLocation());
        Cookie.store(cookie, std::memory_order_relaxed);
    }
    return cookie;
}

const NLogging::TLogger Logger("Serialize");

// Uses the sizes cached by the caller's last ByteSizeLong call, so the message must not change
// after it and `buffer` must be exactly that long.
void SerializeProtoToRefImpl(
    const google::protobuf::MessageLite& message,
    bool partial,
    TMutableRef buffer)
{
    if (!partial && !message.IsInitialized()) {
        ZR_LOG_FATAL(Logger, "Missing required fields: %v", TString(message.InitializationErrorString()));
    }
    auto* begin = reinterpret_cast<uint8_t*>(buffer.Begin());
    auto* end = reinterpret_cast<uint8_t*>(buffer.End());
    // The call returns one past the last byte written; any other end means that buffer and cached
    // sizes disagree.
    ZR_VERIFY(message.SerializeWithCachedSizesToArray(begin) == end);
}

// The codec of an id, or null when the codec table has none.
ICodec* TryGetCodec(ECodec id)
{
    try {
        return GetCodec(id);
    } catch (const TErrorException&) {
        return nullptr;
    }
}

// Both compressed readers end here. An exception from the codec or the parser becomes false,
// because damaged data is an expected input.
bool TryDecompressAndDeserialize(google::protobuf::MessageLite* message, ICodec* codec, const TSharedRef& body)
{
    try {
        auto decompressed = codec->Decompress(body);
        return TryDeserializeProto(message, decompressed);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

size_t GetByteSize(const std::vector<TSharedRef>& refs)
{
    size_t size = 0;
    for (const auto& ref : refs) {
        size += ref.Size();
    }
    return size;
}

void MergeRefsToRef(const std::vector<TSharedRef>& refs, TMutableRef dst)
{
    char* current = dst.Begin();
    for (const auto& ref : refs) {
        // Checked before the copy, so a range that does not fit ends the process before it is
        // written.
        ZR_VERIFY(current + ref.Size() <= dst.End());
        // An empty range may start at null, which memcpy must not be given even for zero bytes.
        if (ref.Size() > 0) {
            ::memcpy(current, ref.Begin(), ref.Size());
        }
        current += ref.Size();
    }
    // Catches a destination that is too long: 3 bytes merged into 4 pass the check in the loop and
    // fail here.
    ZR_VERIFY(current == dst.End());
}

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

int CheckedCastToI32(uint64_t size)
{
    // The bound itself is refused: 2147483646 passes, 2147483647 throws. TryDeserializeProto has
    // the same bound, so it does not turn away a length accepted here.
    if (size >= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        THROW_ERROR_EXCEPTION("Protobuf message size exceeds 2GB")
            << TErrorAttribute("length", size);
    }
    return static_cast<int>(size);
}

} // namespace NDetail

TSharedRef SerializeProtoToRef(const google::protobuf::MessageLite& message, bool partial)
{
    // ByteSizeLong also caches the sizes the serializer uses below, so it must run first. An
    // oversized message throws before anything is allocated.
    auto size = NDetail::CheckedCastToI32(message.ByteSizeLong());
    auto buffer = TSharedMutableRef::Allocate(size, /*initializeStorage*/ false, GetSerializedMessageCookie());
    SerializeProtoToRefImpl(message, partial, buffer);
    return buffer;
}

bool TryDeserializeProto(google::protobuf::MessageLite* message, TRef data)
{
    // Views of 2 GiB and more are not messages.
    if (data.Size() >= static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    google::protobuf::io::CodedInputStream input(
        reinterpret_cast<const uint8_t*>(data.Begin()),
        static_cast<int>(data.Size()));
    // One above the length, so the end of the data does not touch the limit. The size check keeps
    // the sum in an int: at most 2147483646 + 1 = 2147483647.
    input.SetTotalBytesLimit(static_cast<int>(data.Size()) + 1);
    input.SetRecursionLimit(ProtobufRecursionLimit);
    // Replaces what `message` held; after a failure it may be left partly filled.
    return message->ParsePartialFromCodedStream(&input);
}

TSharedRef SerializeProtoToRefWithEnvelope(
    const google::protobuf::MessageLite& message,
    ECodec codecId,
    bool partial)
{
    NProto::TSerializedMessageEnvelope envelope;
    // With None the field stays unset, so the envelope takes zero bytes.
    if (codecId != ECodec::None) {
        envelope.set_codec(static_cast<int>(codecId));
    }

    auto serializedMessage = SerializeProtoToRef(message, partial);
    auto compressedMessage = GetCodec(codecId)->Compress(serializedMessage);

    TEnvelopeFixedHeader fixedHeader;
    fixedHeader.EnvelopeSize = NDetail::CheckedCastToI32(envelope.ByteSizeLong());
    fixedHeader.MessageSize = static_cast<uint32_t>(compressedMessage.Size());

    size_t totalSize = sizeof(fixedHeader) + fixedHeader.EnvelopeSize + fixedHeader.MessageSize;
    auto data = TSharedMutableRef::Allocate(totalSize, /*initializeStorage*/ false, GetSerializedMessageCookie());

    // With a 2-byte envelope the fixed header fills bytes 0 to 7, the envelope bytes 8 and 9, and
    // the body starts at 10.
    char* targetFixedHeader = data.Begin();
    char* targetHeader = targetFixedHeader + sizeof(fixedHeader);
    char* targetMessage = targetHeader + fixedHeader.EnvelopeSize;

    ::memcpy(targetFixedHeader, &fixedHeader, sizeof(fixedHeader));
    ZR_VERIFY(envelope.SerializeToArray(targetHeader, fixedHeader.EnvelopeSize));
    if (compressedMessage.Size() > 0) {
        ::memcpy(targetMessage, compressedMessage.Begin(), compressedMessage.Size());
    }
    return data;
}

bool TryDeserializeProtoWithEnvelope(google::protobuf::MessageLite* message, TRef data)
{
    if (data.Size() < sizeof(TEnvelopeFixedHeader)) {
        return false;
    }

    TEnvelopeFixedHeader fixedHeader;
    ::memcpy(&fixedHeader, data.Begin(), sizeof(fixedHeader));

    const char* sourceHeader = data.Begin() + sizeof(fixedHeader);
    // The sum is taken in 64 bits: 8 + 4294967295 gives 4294967303, where 32 bits would wrap to 7
    // and pass.
    if (sizeof(fixedHeader) + static_cast<uint64_t>(fixedHeader.EnvelopeSize) > data.Size()) {
        return false;
    }

    const char* sourceMessage = sourceHeader + fixedHeader.EnvelopeSize;

    NProto::TSerializedMessageEnvelope envelope;
    if (!envelope.ParseFromArray(sourceHeader, fixedHeader.EnvelopeSize)) {
        return false;
    }

    ECodec codecId;
    // The number comes from the data, so it is checked rather than cast straight to the enum.
    if (!TryEnumCast(envelope.codec(), &codecId)) {
        return false;
    }

    if (sizeof(fixedHeader) + static_cast<uint64_t>(fixedHeader.EnvelopeSize) + fixedHeader.MessageSize > data.Size()) {
        return false;
    }

    // A literal without a codec (an id retired long ago) is data this process cannot read.
    auto* codec = TryGetCodec(codecId);
    if (!codec) {
        return false;
    }

    // The null holder makes this a view of the caller's bytes, which have to stay alive until the
    // call returns.
    TSharedRef body(sourceMessage, fixedHeader.MessageSize, nullptr);
    return TryDecompressAndDeserialize(message, codec, body);
}

TSharedRef SerializeProtoToRefWithCompression(
    const google::protobuf::MessageLite& message,
    ECodec codecId,
    bool partial)
{
    // Nothing in the result names the codec, so the reader must be given the same id.
    auto serializedMessage = SerializeProtoToRef(message, partial);
    return GetCodec(codecId)->Compress(serializedMessage);
}

bool TryDeserializeProtoWithCompression(
    google::protobuf::MessageLite* message,
    TRef data,
    ECodec codecId)
{
    TSharedRef compressed(data.Begin(), data.Size(), nullptr);
    // Looked up outside the helper's try block: a bad id from the caller throws, while corrupt
    // data gives false.
    auto* codec = GetCodec(codecId);
    return TryDecompressAndDeserialize(message, codec, compressed);
}

TSharedRef PushEnvelope(const TSharedRef& data)
{
    if (data.Size() > std::numeric_limits<uint32_t>::max()) {
        THROW_ERROR_EXCEPTION("Data of %v bytes cannot be put in an envelope", data.Size());
    }
    auto header = TSharedMutableRef::Allocate<TDefaultSharedBlobTag>(sizeof(TEnvelopeFixedHeader), /*initializeStorage*/ true);
    TEnvelopeFixedHeader fixedHeader{0, static_cast<uint32_t>(data.Size())};
    ::memcpy(header.Begin(), &fixedHeader, sizeof(fixedHeader));
    return MergeRefsToRef<TDefaultSharedBlobTag>(std::vector<TSharedRef>{header, data});
}

TSharedRef PopEnvelope(const TSharedRef& data)
{
    if (data.Size() < sizeof(TEnvelopeFixedHeader)) {
        THROW_ERROR_EXCEPTION("Fixed header is missing");
    }

    TEnvelopeFixedHeader fixedHeader;
    ::memcpy(&fixedHeader, data.Begin(), sizeof(fixedHeader));
    // A non-empty envelope may name a codec, and the bytes behind it could then be compressed, so
    // they cannot be handed out as a plain body.
    if (fixedHeader.EnvelopeSize != 0) {
        THROW_ERROR_EXCEPTION("Envelope is not empty");
    }

    return data.Slice(sizeof(TEnvelopeFixedHeader), data.Size());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
