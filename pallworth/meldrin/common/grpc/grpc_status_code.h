#pragma once

// Text forms of gRPC status codes and of EIOStatus: "OK" .. "UNAUTHENTICATED", other
// values as "grpc::StatusCode [N]"; "Ok" and "Error".

#include "grpc_io.h"

#include <util/generic/string.h>

#include <grpcpp/support/status.h>

class IOutputStream;

namespace NMeldrin {
TString GrpcStatusCodeText(grpc::StatusCode code);
TString IOStatusText(EIOStatus status);
}
