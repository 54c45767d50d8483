/*
 * Converts errors and guids to protobuf messages and back. Writing puts the free attributes first
 * and then appends the origin, datetime and tracing ids to the same list, so a reader meets the
 * system entries last. Reading fills code, message and attributes before it turns to the inner
 * errors, which pass through the vector overload and back into the single-error one, one round of
 * recursion per level of nesting.
 */
#include "error_proto.h"

#include <zr/zr/core/ktree/attributes.h>

#include <zr/zr_proto/zr/core/ktree/proto/attributes.pb.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

void ToProto(NProto::TGuid* protoGuid, TGuid guid)
{
    protoGuid->set_first(guid.Parts64[0]);
    protoGuid->set_second(guid.Parts64[1]);
}

TGuid FromProto(const NProto::TGuid& protoGuid)
{
    return TGuid(static_cast<uint64_t>(protoGuid.first()), static_cast<uint64_t>(protoGuid.second()));
}

////////////////////////////////////////////////////////////////////////////////

void ToProto(NProto::TError* protoError, const TError& error)
{
    // No Impl_ is the plain OK value. An OK error with details has an Impl_ and is written in full
    // below.
    if (!error.Impl_) {
        protoError->set_code(0);
        protoError->clear_message();
        return;
    }

    protoError->set_code(static_cast<int>(error.GetCode()));
    protoError->set_message(error.GetMessage());

    // addAttribute appends, so entries left in a reused message would otherwise pile up.
    protoError->clear_attributes();
    // Only the plain empty dictionary stands for "no attributes"; an empty one the error
    // owns is written as an empty message.
    const auto& attributes = error.Attributes();
    if (&attributes != &NKTree::EmptyAttributes()) {
        NKTree::ToProto(protoError->mutable_attributes(), attributes);
    }

    // Appends without looking for an equal key, so a free "host" stays in the list ahead of the
    // origin's.
    auto addAttribute = [&](const TString& key, const NKson::TKsonString& value) {
        auto* entry = protoError->mutable_attributes()->add_attributes();
        entry->set_key(key);
        auto bytes = value.AsStringBuf();
        entry->set_value(bytes.data(), bytes.size());
    };
    if (error.HasOriginAttributes()) {
        addAttribute("host", NKson::ConvertToKsonString(error.GetHost()));
        addAttribute("pid", NKson::ConvertToKsonString(static_cast<int64_t>(error.GetPid())));
        addAttribute("tid", NKson::ConvertToKsonString(static_cast<uint64_t>(error.GetTid())));
        addAttribute("fid", NKson::ConvertToKsonString(static_cast<uint64_t>(error.GetFid())));
    }
    if (error.HasDatetime()) {
        addAttribute("datetime", NKson::ConvertToKsonString(error.GetDatetime()));
    }
    if (error.HasTracingAttributes()) {
        addAttribute("trace_id", NKson::ConvertToKsonString(error.GetTraceId()));
        addAttribute("span_id", NKson::ConvertToKsonString(static_cast<uint64_t>(error.GetSpanId())));
    }

    protoError->clear_inner_errors();
    for (const auto& inner : error.InnerErrors()) {
        ToProto(protoError->add_inner_errors(), inner);
    }
}

void FromProto(TError* error, const NProto::TError& protoError)
{
    *error = TError();
    // Code 0 means OK whatever else the message holds, so details written for an OK error are
    // dropped here.
    if (protoError.code() == 0) {
        return;
    }
    error->SetCode(protoError.code());
    error->SetMessage(TString(protoError.message()));
    if (protoError.has_attributes()) {
        // If this throws on a bad system key, code and message are already set and the inner
        // errors are still empty.
        error->SetAttributes(NKTree::FromProto(protoError.attributes()));
    }
    FromProto(error->MutableInnerErrors(), protoError.inner_errors());
}

void FromProto(std::vector<TError>* errors, const google::protobuf::RepeatedPtrField<NProto::TError>& protoErrors)
{
    errors->clear();
    errors->resize(protoErrors.size());
    for (int index = 0; index < protoErrors.size(); ++index) {
        FromProto(&(*errors)[index], protoErrors.Get(index));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
