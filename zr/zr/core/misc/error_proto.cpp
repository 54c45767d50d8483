#include "error_proto.h"

#include <algorithm>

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
    if (error.IsOK() && error.GetMessage().empty() && error.Attributes().empty() && error.InnerErrors().empty()) {
        protoError->set_code(0);
        protoError->clear_message();
        return;
    }

    protoError->set_code(static_cast<int>(error.GetCode()));
    protoError->set_message(error.GetMessage());

    protoError->clear_attributes();
    auto addAttribute = [&] (const TString& key, const TString& value) {
        auto* entry = protoError->mutable_attributes()->add_attributes();
        entry->set_key(key);
        entry->set_value(value);
    };

    if (!error.Attributes().empty()) {
        auto pairs = error.Attributes().ListPairs();
        std::sort(pairs.begin(), pairs.end(), [] (const auto& lhs, const auto& rhs) {
            return lhs.first < rhs.first;
        });
        protoError->mutable_attributes();
        for (const auto& [key, value] : pairs) {
            addAttribute(key, value);
        }
    }

    if (error.HasOriginAttributes()) {
        addAttribute("host", NKson::ConvertToKsonString(error.GetHost()).ToString());
        addAttribute("pid", NKson::ConvertToKsonString(static_cast<int64_t>(error.GetPid())).ToString());
        addAttribute("tid", NKson::ConvertToKsonString(static_cast<uint64_t>(error.GetTid())).ToString());
        addAttribute("fid", NKson::ConvertToKsonString(static_cast<uint64_t>(error.GetFid())).ToString());
    }
    if (error.HasDatetime()) {
        addAttribute("datetime", NKson::ConvertToKsonString(TStringBuf(error.GetDatetime().ToString())).ToString());
    }
    if (error.HasTracingAttributes()) {
        addAttribute("trace_id", NKson::ConvertToKsonString(TStringBuf(ToString(error.GetTraceId()))).ToString());
        addAttribute("span_id", NKson::ConvertToKsonString(static_cast<uint64_t>(error.GetSpanId())).ToString());
    }

    protoError->clear_inner_errors();
    for (const auto& inner : error.InnerErrors()) {
        ToProto(protoError->add_inner_errors(), inner);
    }
}

void FromProto(TError* error, const NProto::TError& protoError)
{
    *error = TError();
    if (protoError.code() == 0) {
        return;
    }
    error->SetCode(protoError.code());
    error->SetMessage(TString(protoError.message()));
    if (protoError.has_attributes()) {
        auto attributes = std::make_unique<TErrorAttributes>();
        for (const auto& entry : protoError.attributes().attributes()) {
            attributes->SetKson(TString(entry.key()), TString(entry.value()));
        }
        error->SetAttributesAndExtractSystem(std::move(attributes));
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
