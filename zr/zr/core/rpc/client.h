#pragma once

// TServiceDescriptor: what a client knows of a service, its name and protocol version.

#include "public.h"

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

struct TServiceDescriptor
{
    explicit TServiceDescriptor(const TString& serviceName);

    TString ServiceName;
    TProtocolVersion ProtocolVersion = DefaultProtocolVersion;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
