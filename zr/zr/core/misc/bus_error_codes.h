#pragma once

// Error codes of the message bus transport and of service discovery (endpoint
// resolution). Each enum registers its codes with the error-code registry before main.

#include <zr/zr/core/misc/error_code.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace NBus {

DEFINE_ERROR_ENUM(
    ((TransportError)(100)));

} // namespace NBus

namespace NServiceDiscovery {

DEFINE_ERROR_ENUM(
    ((EndpointSetDoesNotExist)(20000))((EndpointResolveFailed)(20001))((UnknownResolveStatus)(20002)));

} // namespace NServiceDiscovery

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
