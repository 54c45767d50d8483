#pragma once

// TString forms of the protobuf runtime's string interface.
//
// Generated messages keep string and bytes fields as std::string (the runtime
// is shared with Python's native protobuf backend and cannot be rebuilt with
// another string type). TString converts implicitly to `const std::string&`
// and from std::string, so reading fields and ParseFromString(tstring) work as
// they are; these helpers cover what does not convert: serialising into a
// TString and parsing from a view.
//
//   TString bytes = NProtoBuf::SerializeToTString(instance);
//   if (!NProtoBuf::ParseFromTString(result, reply)) { ... }
//
// Stateless; the thread-safety is the message's own.

#include <util/generic/string.h>
#include <util/generic/strbuf.h>

namespace google::protobuf {
class MessageLite;
}

namespace NProtoBuf {
// The message's wire form; fails (returns false) like SerializeToString.
bool SerializeToTString(const google::protobuf::MessageLite& message, TString* out);
TString SerializeToTString(const google::protobuf::MessageLite& message);

// Replaces the message's content by what `data` holds; false on malformed
// input (including strings that are not UTF-8) or input of 2 GiB and more.
bool ParseFromTString(google::protobuf::MessageLite& message, TStringBuf data);
}
