/*
 * Builds a resolver that ignores the path it is given and answers the mode it captured by value,
 * so it outlives the call.
 */
#include "protobuf_interop_options.h"

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TUnknownKsonFieldModeResolver TProtobufWriterOptions::CreateConstantUnknownKsonFieldModeResolver(EUnknownKsonFieldsMode mode)
{
    return [mode](const TString& /*path*/) {
        return mode;
    };
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
