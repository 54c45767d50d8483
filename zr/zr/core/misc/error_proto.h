#pragma once

// The protobuf form of TError: code, message, attributes (the origin and tracing ids
// appended under fixed keys) and inner errors. Works on the caller's objects only.

#include "error.h"

#include <zr/zr_proto/zr/core/misc/proto/error.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/guid.pb.h>

#include <google/protobuf/repeated_field.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

void ToProto(NProto::TError* protoError, const TError& error);
// Replaces *error. Throws TErrorException "Error parsing attribute %Qv" when an origin
// or tracing key holds a value of the wrong kind.
void FromProto(TError* error, const NProto::TError& protoError);
void FromProto(std::vector<TError>* errors, const google::protobuf::RepeatedPtrField<NProto::TError>& protoErrors);

void ToProto(NProto::TGuid* protoGuid, TGuid guid);
TGuid FromProto(const NProto::TGuid& protoGuid);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
