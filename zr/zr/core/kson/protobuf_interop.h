#pragma once

// Conversion between protobuf messages and KSON through the messages' descriptors.
//
// A message is a KSON map keyed by the KSON names of the fields present; the interop
// options of zr_proto/zr/core/kson/proto/protobuf_interop.proto rename fields and enum
// values, turn protobuf maps into KSON maps (kson_map), keep encoded KSON in bytes fields
// (kson_string), make fields required and mark attribute dictionaries. Unknown KSON keys
// may be kept in field 3005 as key/value entries and come back under their names.
//
//   const auto* type = ReflectProtobufMessageType<NProto::TError>();
//   ArrayInputStream input(bytes.data(), bytes.size());
//   ParseProtobuf(&ksonWriter, &input, type);              // protobuf -> KSON events
//
//   StringOutputStream output(&bytes);
//   auto writer = CreateProtobufWriter(&output, type);     // KSON events -> protobuf
//   ParseKsonStringBuffer(text, EKsonType::Node, writer.get());
//
// Reflected types are built once per descriptor by the process-wide registry
// (TProtobufTypeRegistry) and never change afterwards: any thread may use them. A parser
// or a writer belongs to one call on one thread. Failures are TErrorException with code
// Generic whose first attribute "kpath" names the position.

#include "protobuf_interop_options.h"

#include <zr/zr/core/ktree/public.h>
#include <zr/zr/library/syncmap/map.h>

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/threading/fork_aware_spin_lock.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <google/protobuf/descriptor.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace google::protobuf {
class Message;
namespace io {
class ZeroCopyInputStream;
class ZeroCopyOutputStream;
} // namespace io
} // namespace google::protobuf

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

//! The field number under which unknown KSON keys are kept as key/value entries.
constexpr int UnknownKsonFieldNumber = 3005;

//! Replaces the generic conversion of a whole message type.
struct TProtobufMessageConverter
{
    //! Writes the KSON form of a message of the type.
    std::function<void(IKsonConsumer* consumer, const google::protobuf::Message* message)> Serializer;
    //! Fills a message of the type from the KSON value collected as a tree.
    std::function<void(google::protobuf::Message* message, const NKTree::INodePtr& node)> Parser;
};

//! Replaces the generic conversion of one bytes field.
struct TProtobufMessageBytesFieldConverter
{
    std::function<void(IKsonConsumer* consumer, TStringBuf bytes)> Serializer;
    std::function<void(TString* bytes, const NKTree::INodePtr& node)> Parser;
};

class TProtobufTypeRegistry;
class TProtobufMessageType;
class TProtobufEnumType;

////////////////////////////////////////////////////////////////////////////////

//! One field (declared or extension) of a reflected message type.
class TProtobufField
{
public:
    TProtobufField(TProtobufTypeRegistry* registry, const google::protobuf::FieldDescriptor* descriptor);

    const google::protobuf::FieldDescriptor* GetUnderlying() const;
    //! Of an extension, the extension's own full name.
    TStringBuf GetFullName() const;
    int GetNumber() const;
    //! WireFormat::MakeTag of the descriptor.
    uint32_t GetTag() const;
    google::protobuf::FieldDescriptor::Type GetType() const;

    TStringBuf GetKsonName() const;
    //! The same characters as a string that can be copied without allocation.
    const TString& GetKsonNameString() const;
    const std::vector<TStringBuf>& GetKsonNameAliases() const;

    //! Label required, or the "required" option.
    bool IsRequired() const;
    //! Label optional and not the "required" option.
    bool IsOptional() const;
    //! Label repeated and not a kson_map field.
    bool IsRepeated() const;
    bool IsKsonMap() const;
    bool IsKsonString() const;

    //! Fields 1 and 2 of the entry type; for kson_map fields only.
    const TProtobufField* GetKsonMapKeyField() const;
    const TProtobufField* GetKsonMapValueField() const;

    //! The reflected type of a message field; null otherwise (groups included).
    const TProtobufMessageType* GetMessageType() const;
    //! The reflected type of an enum field; null otherwise.
    const TProtobufEnumType* GetEnumType() const;

    const std::optional<TProtobufMessageBytesFieldConverter>& GetBytesFieldConverter() const;

private:
    const google::protobuf::FieldDescriptor* const Underlying_;
    const TString* KsonName_;
    std::vector<TStringBuf> KsonNameAliases_;
    const TProtobufMessageType* MessageType_ = nullptr;
    const TProtobufEnumType* EnumType_ = nullptr;
    bool KsonString_ = false;
    bool KsonMap_ = false;
    bool Required_ = false;
    std::optional<TProtobufMessageBytesFieldConverter> BytesFieldConverter_;
};

////////////////////////////////////////////////////////////////////////////////

class TProtobufMessageType
{
public:
    TProtobufMessageType(TProtobufTypeRegistry* registry, const google::protobuf::Descriptor* descriptor);

    const google::protobuf::Descriptor* GetUnderlying() const;
    TStringBuf GetFullName() const;
    bool IsAttributeDictionary() const;

    //! By KSON name or alias, byte for byte; null when none.
    const TProtobufField* FindFieldByName(TStringBuf name) const;
    //! Declared fields and extensions; null when none.
    const TProtobufField* FindFieldByNumber(int number) const;
    //! For a number known to be present; absence is a fatal error.
    const TProtobufField* GetFieldByNumber(int number) const;

    //! Numbers of the required fields, declared fields first, in declaration order.
    const std::vector<int>& GetRequiredFieldNumbers() const;

    bool IsReservedFieldName(TStringBuf name) const;
    bool IsReservedFieldNumber(int number) const;

    const std::optional<TProtobufMessageConverter>& GetConverter() const;

    //! Registers the declared fields, then the extensions that the descriptor's pool
    //! knows, then the reserved names. Called once, by the registry, under its lock.
    void Build();

private:
    TProtobufTypeRegistry* const Registry_;
    const google::protobuf::Descriptor* const Underlying_;
    const bool AttributeDictionary_;
    std::vector<std::unique_ptr<TProtobufField>> Fields_;
    std::vector<int> RequiredFieldNumbers_;
    THashMap<TStringBuf, const TProtobufField*> NameToField_;
    THashMap<int, const TProtobufField*> NumberToField_;
    THashSet<TString> ReservedFieldNames_;
    std::optional<TProtobufMessageConverter> Converter_;

    void RegisterField(const google::protobuf::FieldDescriptor* descriptor);
};

////////////////////////////////////////////////////////////////////////////////

class TProtobufEnumType
{
public:
    TProtobufEnumType(TProtobufTypeRegistry* registry, const google::protobuf::EnumDescriptor* descriptor);

    const google::protobuf::EnumDescriptor* GetUnderlying() const;
    TStringBuf GetFullName() const;

    //! The value whose literal equals `literal` byte for byte.
    std::optional<int> FindValueByLiteral(TStringBuf literal) const;
    //! The literal of the first declared value with that number; empty when none.
    TStringBuf FindLiteralByValue(int value) const;

    //! Called once, by the registry, under its lock.
    void Build();

private:
    TProtobufTypeRegistry* const Registry_;
    const google::protobuf::EnumDescriptor* const Underlying_;
    THashMap<TStringBuf, int> LiteralToValue_;
    THashMap<int, TStringBuf> ValueToLiteral_;
};

////////////////////////////////////////////////////////////////////////////////

//! The process-wide owner of the reflected types, the custom converters, the pending
//! register actions and one shared copy of every KSON name and literal.
//!
//! Reflection finds published types without the registry's lock; a miss takes the lock
//! (a fork-aware spin lock, not re-entrant), runs the pending register actions, builds the
//! type with every nested type not built yet, and publishes it. Members marked "under the
//! lock" check that the lock is held (a fatal error otherwise). Register actions run under
//! the lock: they may register converters and must neither reflect nor add actions.
class TProtobufTypeRegistry
{
public:
    using TRegisterAction = std::function<void()>;

    static TProtobufTypeRegistry* Get();

    const TProtobufMessageType* ReflectMessageType(const google::protobuf::Descriptor* descriptor);

    //! Queues an action for the next reflection that misses the read cache.
    void AddRegisterAction(TRegisterAction action);
    //! A second converter for one descriptor is a fatal error. Meant for register actions.
    void RegisterMessageTypeConverter(const google::protobuf::Descriptor* descriptor, const TProtobufMessageConverter& converter);

    // Under the lock.
    TProtobufMessageType* ReflectMessageTypeInternal(const google::protobuf::Descriptor* descriptor);
    TProtobufEnumType* ReflectEnumTypeInternal(const google::protobuf::EnumDescriptor* descriptor);
    void Initialize() const;
    std::optional<TProtobufMessageConverter> FindMessageTypeConverter(const google::protobuf::Descriptor* descriptor) const;
    std::optional<TProtobufMessageBytesFieldConverter> FindMessageBytesFieldConverter(
        const google::protobuf::Descriptor* descriptor,
        int fieldNumber) const;
    const TString& GetKsonName(const google::protobuf::FieldDescriptor* descriptor);
    std::vector<TStringBuf> GetKsonNameAliases(const google::protobuf::FieldDescriptor* descriptor);
    TStringBuf GetKsonLiteral(const google::protobuf::EnumValueDescriptor* descriptor);
    //! Equal strings give views of the same characters.
    TStringBuf InternString(const TString& string);
    const TString& InternStringRef(const TString& string);

private:
    using TMessageTypeSyncMap = NConcurrency::TSyncMap<
        const google::protobuf::Descriptor*,
        const TProtobufMessageType*,
        THash<const google::protobuf::Descriptor*>,
        TEqualTo<const google::protobuf::Descriptor*>,
        NThreading::TForkAwareSpinLock>;
    using TEnumTypeSyncMap = NConcurrency::TSyncMap<
        const google::protobuf::EnumDescriptor*,
        const TProtobufEnumType*,
        THash<const google::protobuf::EnumDescriptor*>,
        TEqualTo<const google::protobuf::EnumDescriptor*>,
        NThreading::TForkAwareSpinLock>;

    struct TBytesFieldKey
    {
        const google::protobuf::Descriptor* Descriptor;
        int FieldNumber;

        bool operator==(const TBytesFieldKey& other) const = default;
    };

    struct TBytesFieldKeyHash
    {
        size_t operator()(const TBytesFieldKey& key) const;
    };

    mutable NThreading::TForkAwareSpinLock Lock_;
    THashMap<const google::protobuf::Descriptor*, std::unique_ptr<TProtobufMessageType>> MessageTypeMap_;
    TMessageTypeSyncMap MessageTypeSyncMap_;
    THashMap<const google::protobuf::EnumDescriptor*, std::unique_ptr<TProtobufEnumType>> EnumTypeMap_;
    TEnumTypeSyncMap EnumTypeSyncMap_;
    THashMap<const google::protobuf::Descriptor*, TProtobufMessageConverter> MessageTypeConverterMap_;
    THashMap<TBytesFieldKey, TProtobufMessageBytesFieldConverter, TBytesFieldKeyHash> MessageBytesFieldConverterMap_;
    THashSet<TString> InternedStrings_;
    mutable std::vector<TRegisterAction> RegisterActions_;
    // The message types created by the reflection under way; a failed reflection removes
    // them again, so no half-built type is ever found later.
    std::vector<const google::protobuf::Descriptor*> CreatedMessageTypes_;

    const TString& GetKsonNameFromDescriptor(const google::protobuf::FieldDescriptor* descriptor, const TString& nameOption);
    const TString& GetKsonNameFromDescriptor(const google::protobuf::EnumValueDescriptor* descriptor, const TString& nameOption);
    void VerifyLocked() const;
};

////////////////////////////////////////////////////////////////////////////////

const TProtobufMessageType* ReflectProtobufMessageType(const google::protobuf::Descriptor* descriptor);

//! Reflects T's descriptor once per class.
template <class T>
const TProtobufMessageType* ReflectProtobufMessageType()
{
    static const auto* type = ReflectProtobufMessageType(T::descriptor());
    return type;
}

//! Reads the wire bytes of one message of the type from the input and sends its KSON
//! events to the consumer while reading.
void ParseProtobuf(
    IKsonConsumer* consumer,
    google::protobuf::io::ZeroCopyInputStream* input,
    const TProtobufMessageType* rootType,
    const TProtobufParserOptions& options = {});

//! A consumer that takes the events of one KSON map and, when the map ends, writes the
//! message's wire bytes to the output. The output and the type must outlive it; the
//! options are copied.
std::unique_ptr<IKsonConsumer> CreateProtobufWriter(
    google::protobuf::io::ZeroCopyOutputStream* output,
    const TProtobufMessageType* rootType,
    const TProtobufWriterOptions& options = {});

//! Queues a register action; call from static initialisers.
void AddProtobufConverterRegisterAction(TProtobufTypeRegistry::TRegisterAction action);

//! Meant for register actions.
void RegisterCustomProtobufConverter(const google::protobuf::Descriptor* descriptor, const TProtobufMessageConverter& converter);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
