#pragma once

// PrintJSON: the compact JSON form of protobuf messages that every generated
// message class offers as its PrintJSON member (one reflection-based printer
// behind all of them, the runtime's well-known types included).
//
//   TStringStream out;
//   result.PrintJSON(out);   // {"output":{"type_url":"..."},"success":true}
//
// Rules: one line, no blanks; fields in declaration order under their names as
// declared; proto3 scalars only when not at their default (false never prints,
// -0.0 counts as 0, NaN as set); sub-messages when set, even if empty; oneof
// members whenever their case is set; repeated and map fields only when not
// empty; enums as numbers; strings and bytes as JSON strings of the raw bytes
// (no base64); unknown fields and extensions are left out.
// Stateless: safe from several threads as long as no one writes the message.

#include <util/generic/string.h>
#include <util/stream/output.h>

#include <string_view>

namespace google::protobuf {
class Message;
}

namespace NProtoBuf {
// Writes `message` as one line of JSON to `out` and returns `out`; never flushes.
IOutputStream& PrintJSON(const google::protobuf::Message& message, IOutputStream& out);

// Writes `s` as a JSON string literal: '"', the bytes with backslash escapes
// for backspace, tab, line feed, form feed, carriage return, '"' and the
// backslash, other bytes below 0x20 as \u00XX (upper-case hex digits), every
// other byte (0x7F and 0x80 up included) unchanged, then '"'.
void PrintJSONString(IOutputStream& out, std::string_view s);
}

namespace google::protobuf::io {
// The string printer of every PrintJSON (see NProtoBuf::PrintJSONString).
void PrintJSONString(IOutputStream& out, const TString& s);
}
