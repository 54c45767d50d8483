#pragma once

// Vocabulary of the RPC layer: its error codes, the notations of message bodies, the
// protocol version, the size limit of one message part and the constant names shared by
// clients and services. The error codes register themselves before main; code 100 is the
// bus layer's and keeps the bus's name.

#include <zr/zr/core/misc/bus_error_codes.h>
#include <zr/zr/core/misc/error_code.h>

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/misc/guid.h>

#include <util/generic/string.h>

#include <cstddef>
#include <cstdint>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace NBus {

//! The largest body or attachment a message may carry.
constexpr size_t MaxMessagePartSize = size_t(1) << 30;

//! Name of the network every dispatcher knows.
extern const TString DefaultNetworkName;

//! Transfer counters of a bus connection.
struct TBusNetworkStatistics
{
    int64_t InBytes = 0;
    int64_t InPackets = 0;
    int64_t OutBytes = 0;
    int64_t OutPackets = 0;
    int64_t PendingOutBytes = 0;
    int64_t PendingOutPackets = 0;
};

} // namespace NBus

////////////////////////////////////////////////////////////////////////////////

namespace NRpc {

// TransientFailure (116) stands between Unavailable and PoisonPill on purpose: the order
// is the order of registration.
DEFINE_ERROR_ENUM(
    ((TransportError)(100))((ProtocolError)(101))((NoSuchService)(102))((NoSuchMethod)(103))((Unavailable)(105))((TransientFailure)(116))((PoisonPill)(106))((RequestQueueSizeLimitExceeded)(108))((AuthenticationError)(109))((InvalidCsrfToken)(110))((InvalidCredentials)(111))((StreamingNotSupported)(112))((UnsupportedClientFeature)(113))((UnsupportedServerFeature)(114))((PeerBanned)(115))((NoSuchRealm)(117)));

//! The notation of a request or response body.
DEFINE_ENUM(EMessageFormat,
    ((Protobuf)(0))((Json)(1))((Kson)(2)));

using TRequestId = TGuid;
using TRealmId = TGuid;
using TMutationId = TGuid;

struct TProtocolVersion
{
    int Major = 0;
    int Minor = 0;
};

constexpr TProtocolVersion DefaultProtocolVersion{0, 0};

//! The user a request is served as when its header names none.
extern const TString RootUserName;

extern const TString RequestInfoAnnotation;
extern const TString ResponseInfoAnnotation;
extern const TString RequestIdAnnotation;
extern const TString EndpointAnnotation;

extern const TString FeatureIdAttributeKey;
extern const TString FeatureNameAttributeKey;

DECLARE_REFCOUNTED_STRUCT(IServiceContext)

class TServiceContextBase;
class TServiceContextWrapper;

struct IMessageFormat;

class TDispatcher;

} // namespace NRpc

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
