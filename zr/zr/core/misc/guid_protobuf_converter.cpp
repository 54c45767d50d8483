/*
 * Turns an NProto::TGuid message into one string scalar and back, and queues both directions for
 * the protobuf interop during static initialisation. The message's first and second fields match
 * Parts64[0] and Parts64[1]; writing and reading must keep the same order. The registered
 * serializer reuses SerializeGuidMessage, while the registered parser receives a tree node instead
 * of text and fills the message itself.
 */
#include "guid_protobuf_converter.h"

#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <library/cpp/zr/misc/assert.h>

#include <zr/zr_proto/zr/core/misc/proto/guid.pb.h>

#include <library/cpp/zr/misc/guid.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

void SerializeGuidMessage(NKson::IKsonConsumer* consumer, const google::protobuf::Message& message)
{
    // The pointer form of dynamic_cast gives null for another message type, which the check below
    // turns into a stop of the process.
    const auto* typedMessage = dynamic_cast<const NProto::TGuid*>(&message);
    ZR_VERIFY(typedMessage);
    TGuid guid(typedMessage->first(), typedMessage->second());
    consumer->OnStringScalar(ToString(guid));
}

void ParseGuidMessage(google::protobuf::Message* message, TStringBuf text)
{
    auto* typedMessage = dynamic_cast<NProto::TGuid*>(message);
    ZR_VERIFY(typedMessage);
    // Parsed before either setter runs, so a throw on bad text leaves both fields as they were.
    auto guid = TGuid::FromString(text);
    typedMessage->set_first(guid.Parts64[0]);
    typedMessage->set_second(guid.Parts64[1]);
}

namespace {

// Queued before main; the interop's registry runs it before its first reflection, so a
// message field of type NProto::TGuid reads and writes as the id's text form.
[[maybe_unused]] const bool GuidProtobufConverterQueued = [] {
    NKson::AddProtobufConverterRegisterAction([] {
        // Fetched inside the action, so queueing it touches no generated descriptor.
        const auto* descriptor = NProto::TGuid::default_instance().GetDescriptor();
        NKson::RegisterCustomProtobufConverter(descriptor, NKson::TProtobufMessageConverter{
                                                               .Serializer = [](NKson::IKsonConsumer* consumer, const google::protobuf::Message* message) { SerializeGuidMessage(consumer, *message); },
                                                               .Parser = [](google::protobuf::Message* message, const NKTree::INodePtr& node) {
                auto* typedMessage = dynamic_cast<NProto::TGuid*>(message);
                ZR_VERIFY(typedMessage);
                TGuid guid;
                // Reads into a local id first; the message is written only once this call has
                // returned.
                NKTree::Deserialize(guid, node);
                typedMessage->set_first(guid.Parts64[0]);
                typedMessage->set_second(guid.Parts64[1]); },
                                                           });
    });
    // The value carries nothing; the constant exists so that its initialiser runs.
    return true;
}();

} // namespace

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
