/*
 * Keeps the process-wide table of known extensions and converts extension sets between their
 * protobuf, in-memory and KSON forms. Registrations are queued as actions, and a lookup runs the
 * queue before it reads the maps, so callers need no explicit initialisation step. The conversions
 * look up each tag or name in the registry to learn the message type behind the raw bytes. A
 * static initialiser queues a converter that chains these functions, so the protobuf interop can
 * read and write extension sets inside other messages.
 */
#include "protobuf_extension_registry.h"

#include <zr/zr/core/kson/protobuf_interop.h>
#include <zr/zr/core/ktree/node.h>
#include <zr/zr/core/ktree/tree_visitor.h>
#include <library/cpp/zr/misc/assert.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <util/generic/singleton.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

TProtobufExtensionRegistry* TProtobufExtensionRegistry::Get()
{
    return Singleton<TProtobufExtensionRegistry>();
}

void TProtobufExtensionRegistry::AddAction(TRegisterAction action)
{
    // The mutex is recursive because an action may call this while `Initialize` holds the lock on
    // the same thread.
    std::lock_guard guard(Lock_);
    RegisterActions_.push_back(std::move(action));
    // Raised after the push; the release store pairs with the acquire load in `Initialize`.
    HasPendingActions_.store(true, std::memory_order_release);
}

void TProtobufExtensionRegistry::Register(const google::protobuf::Descriptor* messageDescriptor, int tag, TString name)
{
    // The action owns its copy of the name, as it may run long after this call returns. Nothing is
    // checked here: a null descriptor or a duplicate shows up when the action runs.
    AddAction([this, descriptor = TProtobufExtensionDescriptor{messageDescriptor, tag, std::move(name)}] {
        RegisterDescriptor(descriptor);
    });
}

void TProtobufExtensionRegistry::RegisterDescriptor(const TProtobufExtensionDescriptor& descriptor) const
{
    ZR_VERIFY(descriptor.MessageDescriptor);
    // `emplace` leaves an existing entry in place and reports false, so a repeated tag stops the
    // process instead of replacing the earlier type. The name is checked the same way below, after
    // the tag has passed.
    bool tagInserted = TagToDescriptor_.emplace(descriptor.Tag, descriptor).second;
    ZR_VERIFY(tagInserted);
    bool nameInserted = NameToDescriptor_.emplace(descriptor.Name, descriptor).second;
    ZR_VERIFY(nameInserted);
}

void TProtobufExtensionRegistry::Initialize() const
{
    // Lets a direct caller return without the lock when nothing is queued. `Find` already holds
    // the lock when it gets here.
    if (!HasPendingActions_.load(std::memory_order_acquire)) {
        return;
    }
    // Recursive: an action may queue further actions; they run in this same pass.
    std::lock_guard guard(Lock_);
    // Indexed, with the size read again on every step: an action may append to this vector, which
    // would invalidate iterators.
    for (size_t index = 0; index < RegisterActions_.size(); ++index) {
        // Moved out before the call, since an append from inside the action may reallocate the
        // vector and relocate its elements while this one runs.
        auto action = std::move(RegisterActions_[index]);
        action();
    }
    // The queue is emptied and the flag lowered under the lock, so another thread's `AddAction`
    // cannot fall between the two and have its flag erased.
    RegisterActions_.clear();
    HasPendingActions_.store(false, std::memory_order_release);
}

std::optional<TProtobufExtensionDescriptor> TProtobufExtensionRegistry::Find(int tag) const
{
    // Registrations may be queued while other threads look up: the maps are read under
    // the same lock that the pending actions write them under.
    std::lock_guard guard(Lock_);
    Initialize();
    auto it = TagToDescriptor_.find(tag);
    if (it == TagToDescriptor_.end()) {
        return std::nullopt;
    }
    // Returned by value, so the result stays usable after the lock is released.
    return it->second;
}

std::optional<TProtobufExtensionDescriptor> TProtobufExtensionRegistry::Find(const TString& name) const
{
    std::lock_guard guard(Lock_);
    Initialize();
    auto it = NameToDescriptor_.find(name);
    if (it == NameToDescriptor_.end()) {
        return std::nullopt;
    }
    return it->second;
}

////////////////////////////////////////////////////////////////////////////////

void FromProto(TExtensionSet* extensionSet, const NProto::TExtensionSet& protoExtensionSet)
{
    auto* registry = TProtobufExtensionRegistry::Get();
    for (const auto& protoExtension : protoExtensionSet.extensions()) {
        // The descriptor serves only as a presence test; the bytes are copied without being
        // parsed.
        if (registry->Find(protoExtension.tag())) {
            extensionSet->Extensions.push_back(TExtension{
                .Tag = protoExtension.tag(),
                .Data = TString(protoExtension.data()),
            });
        }
    }
}

void ToProto(NProto::TExtensionSet* protoExtensionSet, const TExtensionSet& extensionSet)
{
    for (const auto& extension : extensionSet.Extensions) {
        auto* protoExtension = protoExtensionSet->add_extensions();
        protoExtension->set_tag(extension.Tag);
        protoExtension->set_data(extension.Data.data(), extension.Data.size());
    }
}

void Serialize(const TExtensionSet& extensionSet, NKson::IKsonConsumer* consumer)
{
    auto* registry = TProtobufExtensionRegistry::Get();
    consumer->OnBeginMap();
    for (const auto& extension : extensionSet.Extensions) {
        auto extensionDescriptor = registry->Find(extension.Tag);
        // Holds for sets filled by `FromProto` or `Deserialize`, which admit registered extensions
        // only; a set filled by hand has to keep to the same rule.
        ZR_VERIFY(extensionDescriptor);
        consumer->OnKeyedItem(extensionDescriptor->Name);
        // Reads the extension's bytes in place, so `extension` must outlive the stream. The size
        // is passed as an int.
        google::protobuf::io::ArrayInputStream stream(extension.Data.data(), static_cast<int>(extension.Data.size()));
        // Emits the message as the value of the key just written, using the registered type to
        // interpret the wire bytes.
        NKson::ParseProtobuf(
            consumer,
            &stream,
            NKson::ReflectProtobufMessageType(extensionDescriptor->MessageDescriptor),
            NKson::TProtobufParserOptions());
    }
    consumer->OnEndMap();
}

void Deserialize(TExtensionSet& extensionSet, NKTree::INodePtr node)
{
    auto* registry = TProtobufExtensionRegistry::Get();
    for (const auto& [key, child] : node->AsMap()->GetChildren()) {
        auto extensionDescriptor = registry->Find(key);
        // An unknown key is skipped before an entry is appended, so it leaves no empty extension
        // behind.
        if (!extensionDescriptor) {
            continue;
        }
        auto& extension = extensionSet.Extensions.emplace_back();
        extension.Tag = extensionDescriptor->Tag;
        // The inner scope destroys the writer and then the stream before this string is read, so
        // neither can still be writing to it when it is copied into the extension.
        std::string data;
        {
            google::protobuf::io::StringOutputStream stream(&data);
            auto writer = NKson::CreateProtobufWriter(
                &stream,
                NKson::ReflectProtobufMessageType(extensionDescriptor->MessageDescriptor),
                NKson::TProtobufWriterOptions());
            NKTree::VisitTree(child, writer.get(), /*sortedKeys*/ false, /*attributeKeyFilter*/ std::nullopt, /*omitEntityMapChildren*/ false);
        }
        extension.Data = TString(data);
    }
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// The initialiser itself just queues an action; the message descriptor is asked for when that
// action runs.
[[maybe_unused]] const bool ExtensionSetProtobufConverterQueued = [] {
    NKson::AddProtobufConverterRegisterAction([] {
        NKson::RegisterCustomProtobufConverter(NProto::TExtensionSet::descriptor(), NKson::TProtobufMessageConverter{
                                                                                        .Serializer = [](NKson::IKsonConsumer* consumer, const google::protobuf::Message* message) {
                const auto* typedMessage = dynamic_cast<const NProto::TExtensionSet*>(message);
                // The cast gives null for a message of any other C++ class, and the process then
                // stops.
                ZR_VERIFY(typedMessage);
                TExtensionSet extensionSet;
                // Filtering here drops unregistered tags, so the lookup check in `Serialize` does
                // not fail on unknown extensions from the wire.
                FromProto(&extensionSet, *typedMessage);
                Serialize(extensionSet, consumer); },
                                                                                        .Parser = [](google::protobuf::Message* message, const NKTree::INodePtr& node) {
                auto* typedMessage = dynamic_cast<NProto::TExtensionSet*>(message);
                ZR_VERIFY(typedMessage);
                // Starts empty, so `ToProto` appends exactly what the node held to the target
                // message.
                TExtensionSet extensionSet;
                Deserialize(extensionSet, node);
                ToProto(typedMessage, extensionSet); },
                                                                                    });
    });
    return true;
}();

} // namespace

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
