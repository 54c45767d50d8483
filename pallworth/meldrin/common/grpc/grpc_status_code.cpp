/*
 * Turns gRPC status codes and EIOStatus values into text, both as TString functions and as stream
 * output. A switch gives the listed codes their literal names and yields null for other values,
 * which the TString function replaces by a text holding the number. The stream specialisations at
 * the end go through the same functions, so streamed and converted text agree.
 */
#include "grpc_status_code.h"

#include <util/stream/output.h>
#include <util/string/cast.h>

namespace NMeldrin {
namespace {
const char* GrpcStatusCodeToString(grpc::StatusCode code) noexcept
{
    switch (code) {
        case grpc::StatusCode::OK:
            return "OK";
        case grpc::StatusCode::CANCELLED:
            return "CANCELLED";
        case grpc::StatusCode::UNKNOWN:
            return "UNKNOWN";
        case grpc::StatusCode::INVALID_ARGUMENT:
            return "INVALID_ARGUMENT";
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return "DEADLINE_EXCEEDED";
        case grpc::StatusCode::NOT_FOUND:
            return "NOT_FOUND";
        case grpc::StatusCode::ALREADY_EXISTS:
            return "ALREADY_EXISTS";
        case grpc::StatusCode::PERMISSION_DENIED:
            return "PERMISSION_DENIED";
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
            return "RESOURCE_EXHAUSTED";
        case grpc::StatusCode::FAILED_PRECONDITION:
            return "FAILED_PRECONDITION";
        case grpc::StatusCode::ABORTED:
            return "ABORTED";
        case grpc::StatusCode::OUT_OF_RANGE:
            return "OUT_OF_RANGE";
        case grpc::StatusCode::UNIMPLEMENTED:
            return "UNIMPLEMENTED";
        case grpc::StatusCode::INTERNAL:
            return "INTERNAL";
        case grpc::StatusCode::UNAVAILABLE:
            return "UNAVAILABLE";
        case grpc::StatusCode::DATA_LOSS:
            return "DATA_LOSS";
        case grpc::StatusCode::UNAUTHENTICATED:
            return "UNAUTHENTICATED";
        // Null rather than a generic name, so that GrpcStatusCodeText can keep the number in its
        // text.
        default:
            return nullptr;
    }
}
}

TString GrpcStatusCodeText(grpc::StatusCode code)
{
    if (const char* name = GrpcStatusCodeToString(code)) {
        return name;
    }
    // The cast selects the integer form of ToString: a value of 42 gives "grpc::StatusCode [42]".
    return "grpc::StatusCode [" + ToString(static_cast<int>(code)) + "]";
}

TString IOStatusText(EIOStatus status)
{
    return status == EIOStatus::Ok ? "Ok" : "Error";
}
}

// Stream output of a type without its own operator ends in Out, whose primary template is global,
// so the specialisations stand outside NMeldrin.
template <>
void Out<grpc::StatusCode>(IOutputStream& out, grpc::StatusCode code)
{
    out << NMeldrin::GrpcStatusCodeText(code);
}

template <>
void Out<NMeldrin::EIOStatus>(IOutputStream& out, NMeldrin::EIOStatus status)
{
    out << NMeldrin::IOStatusText(status);
}
