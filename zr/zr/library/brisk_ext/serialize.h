#pragma once

// The KSON form of a Brisk wire type: one string holding its text name ("int64",
// "repeated_variant16"). These are the Serialize and Deserialize overloads through which
// configuration objects (TBriskSchemaRepresentation in schema_match.h) save and load a
// wire-type parameter, from a tree node or straight from a pull-parser cursor.
//
//   Serialize(EWireType::Kson32, consumer);   // OnStringScalar("kson32")
//   Deserialize(type, node);                  // string node "tuple" -> EWireType::Tuple
//
// A node that is not a string throws "Cannot deserialize Brisk wire type from %Qlv node,
// expected %Qlv"; a cursor item that is not a string throws the pull parser's "Cannot
// parse \"Brisk wire type\"; ..."; an unknown name throws the wire type's FromString error
// (a kexception listing the valid names). Stateless.

#include <library/cpp/brisk/public.h>

#include <zr/zr/core/ktree/public.h>

namespace NZR::NKson {
struct IKsonConsumer;
class TKsonPullParserCursor;
} // namespace NZR::NKson

namespace NBrisk {

////////////////////////////////////////////////////////////////////////////////

void Serialize(EWireType wireType, NZR::NKson::IKsonConsumer* consumer);

void Deserialize(EWireType& wireType, NZR::NKTree::INodePtr node);
// Skips one attribute map in front of the string; leaves the cursor after the string.
void Deserialize(EWireType& wireType, NZR::NKson::TKsonPullParserCursor* cursor);

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk
