#pragma once

// Typed protobuf extensions carried as opaque bytes: an extension is a tag and the wire
// bytes of a message; an extension set is an ordered list of them. The process-wide
// TProtobufExtensionRegistry maps each known tag and name to the message type its bytes
// hold. Registrations are queued (usually from static initialisers) and run on the first
// lookup after them; lookups and registrations are thread-safe (one internal lock). Extension sets are plain
// values.

#include <zr/zr/core/ktree/public.h>

#include <zr/zr_proto/zr/core/misc/proto/protobuf_helpers.pb.h>

#include <library/cpp/zr/kson/consumer.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace google::protobuf {
class Descriptor;
} // namespace google::protobuf

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

struct TExtension
{
    int Tag = 0;
    TString Data;
};

struct TExtensionSet
{
    std::vector<TExtension> Extensions;
};

struct TProtobufExtensionDescriptor
{
    const google::protobuf::Descriptor* MessageDescriptor = nullptr;
    int Tag = 0;
    TString Name;
};

class TProtobufExtensionRegistry
{
public:
    using TRegisterAction = std::function<void()>;

    static TProtobufExtensionRegistry* Get();

    // Queues an action for the next lookup; typically one that calls RegisterDescriptor.
    void AddAction(TRegisterAction action);

    // Queues the registration of a (message type, tag, name) triple. A tag or a name
    // registered twice stops the process when the registration runs.
    void Register(const google::protobuf::Descriptor* messageDescriptor, int tag, TString name);

    std::optional<TProtobufExtensionDescriptor> Find(int tag) const;
    std::optional<TProtobufExtensionDescriptor> Find(const TString& name) const;

    // Runs the pending actions, in the order they were queued, once each.
    void Initialize() const;

private:
    mutable THashMap<int, TProtobufExtensionDescriptor> TagToDescriptor_;
    mutable THashMap<TString, TProtobufExtensionDescriptor> NameToDescriptor_;
    mutable std::vector<TRegisterAction> RegisterActions_;

    mutable std::recursive_mutex Lock_;
    mutable std::atomic<bool> HasPendingActions_ = false;

    void RegisterDescriptor(const TProtobufExtensionDescriptor& descriptor) const;
};

////////////////////////////////////////////////////////////////////////////////

// Appends the registered extensions of the protobuf set (in order); unregistered tags are
// dropped silently.
void FromProto(TExtensionSet* extensionSet, const NProto::TExtensionSet& protoExtensionSet);
// Appends every extension, after whatever the protobuf set already holds.
void ToProto(NProto::TExtensionSet* protoExtensionSet, const TExtensionSet& extensionSet);

// The KSON form: a map from each extension's registered name to the KSON form of its
// message. Every extension must be registered (a fatal error otherwise).
void Serialize(const TExtensionSet& extensionSet, NKson::IKsonConsumer* consumer);
// Appends the registered keys of the map, in the map's order; other keys are skipped. A
// node that is not a map raises the tree model's type error.
void Deserialize(TExtensionSet& extensionSet, NKTree::INodePtr node);

// The interop's converter of NProto::TExtensionSet, queued before main, reads and writes
// that KSON form wherever the interop meets such a message.

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
