/*
 * Defines the string constants that public.h declares extern, so each exists once in the program.
 * They are objects constructed at startup, so initializers of globals in other sources must not
 * rely on them.
 */
#include "public.h"

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace NBus {

const TString DefaultNetworkName("default");

} // namespace NBus

namespace NRpc {

const TString RootUserName("root");

const TString RequestInfoAnnotation("rpc.request_info");
const TString ResponseInfoAnnotation("rpc.response_info");
const TString RequestIdAnnotation("rpc.request_id");
const TString EndpointAnnotation("rpc.endpoint");

const TString FeatureIdAttributeKey("feature_id");
const TString FeatureNameAttributeKey("feature_name");

} // namespace NRpc

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
