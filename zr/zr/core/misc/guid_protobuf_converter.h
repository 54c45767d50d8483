#pragma once

// The KSON form of the wire message NProto::TGuid: one string scalar holding the id's
// text form instead of a map of its two halves. These are the two directions of the
// message's custom converter; they are stateless and thread-safe.

#include <library/cpp/zr/kson/consumer.h>

#include <util/generic/strbuf.h>

namespace google::protobuf {
class Message;
} // namespace google::protobuf

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// Writes the message (which must be an NProto::TGuid) as one string scalar.
void SerializeGuidMessage(NKson::IKsonConsumer* consumer, const google::protobuf::Message& message);

// Fills the message (which must be an NProto::TGuid) from the id's text form; throws when
// the text is not a valid id, leaving the message unchanged.
void ParseGuidMessage(google::protobuf::Message* message, TStringBuf text);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
