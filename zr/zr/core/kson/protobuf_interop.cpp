/*
 * Turns protobuf descriptors into cached reflection types that tie KSON names, enum literals,
 * field numbers and custom converters to messages and enums, and checks lists of field numbers for
 * duplicates and missing required fields. A lookup first tries the map of published types; on a
 * miss it takes the registry lock, runs the queued registrations, then builds the type together
 * with the types its fields reach. The internal steps share the registry's maps and interned
 * strings and rely on that lock. Converters are copied into a type as it is built, so they must be
 * registered before the type is first reached.
 */
#include "protobuf_interop.h"
#include "protobuf_interop_detail.h"
#include "protobuf_interop_unknown_fields.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/guid_protobuf_converter.h>
#include <zr/zr/core/misc/protobuf_extension_registry.h>

#include <zr/zr_proto/zr/core/kson/proto/protobuf_interop.pb.h>

#include <library/cpp/zr/kson_string/varint.h>

#include <util/generic/singleton.h>
#include <util/system/guard.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace NZR::NKson {

using namespace NDetail;

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;

////////////////////////////////////////////////////////////////////////////////

namespace {

// Appends "_" before every capital letter that does not follow an underscore or start the
// name, and lower-cases the letter; every other byte stays as it is.
TString ToUnderscoreCase(TStringBuf name)
{
    // FooBar and Foo_Bar both become foo_bar, while a run of capitals is split at each letter:
    // HTTPCode gives h_t_t_p_code.
    TString result;
    // The 4 extra bytes leave room for four inserted underscores; a name that needs more makes the
    // string grow.
    result.reserve(name.size() + 4);
    for (char ch : name) {
        if (ch >= 'A' && ch <= 'Z') {
            if (!result.empty() && result.back() != '_') {
                result.push_back('_');
            }
            result.push_back(ch - 'A' + 'a');
        } else {
            result.push_back(ch);
        }
    }
    return result;
}

// The option belongs to the file that declares the name, so one setting switches its fields and
// enum values together. It matters only for names without an explicit option of their own.
TString DeriveKsonName(const std::string& name, const google::protobuf::FileDescriptor* file)
{
    if (file->options().GetExtension(NProto::derive_underscore_case_names)) {
        return ToUnderscoreCase(name);
    }
    return TString(name);
}

bool IsStringType(FieldDescriptor::Type type)
{
    return type == FieldDescriptor::TYPE_STRING || type == FieldDescriptor::TYPE_BYTES;
}

bool IsUnsignedIntegralType(FieldDescriptor::Type type)
{
    switch (type) {
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_FIXED64:
            return true;
        default:
            return false;
    }
}

// Accepts strings, bytes and integers. A bool key, which protobuf allows in a map, is refused
// here, as are enum and floating-point types.
bool IsMapKeyType(FieldDescriptor::Type type)
{
    return IsStringType(type) || IsSignedIntegralType(type) || IsUnsignedIntegralType(type);
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

bool IsSignedIntegralType(FieldDescriptor::Type type)
{
    switch (type) {
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_SINT32:
        case FieldDescriptor::TYPE_SINT64:
        case FieldDescriptor::TYPE_SFIXED32:
        case FieldDescriptor::TYPE_SFIXED64:
            return true;
        default:
            return false;
    }
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

TProtobufField::TProtobufField(TProtobufTypeRegistry* registry, const FieldDescriptor* descriptor)
    : Underlying_(descriptor)
    , KsonName_(&registry->GetKsonName(descriptor))
    , KsonNameAliases_(registry->GetKsonNameAliases(descriptor))
{
    // In a recursive message this may yield a type whose Build is still running, so the
    // constructor only stores the pointer and makes its checks below on the descriptor instead.
    if (descriptor->type() == FieldDescriptor::TYPE_MESSAGE) {
        MessageType_ = registry->ReflectMessageTypeInternal(descriptor->message_type());
    }
    if (descriptor->type() == FieldDescriptor::TYPE_ENUM) {
        EnumType_ = registry->ReflectEnumTypeInternal(descriptor->enum_type());
    }

    const auto& options = descriptor->options();
    KsonString_ = options.GetExtension(NProto::kson_string);
    KsonMap_ = options.GetExtension(NProto::kson_map);
    Required_ = options.GetExtension(NProto::required);

    // The converter is looked up by the message that holds the field plus the field number. For an
    // extension, containing_type() is the extended message, not the scope that declares the
    // extension.
    BytesFieldConverter_ = registry->FindMessageBytesFieldConverter(descriptor->containing_type(), descriptor->number());

    if (KsonMap_) {
        // This check has to come before the key lookup: only a map is sure to have an entry
        // message, with the key in field 1 and the value in field 2.
        if (!descriptor->is_map()) {
            THROW_ERROR_EXCEPTION("Field %v is not a map and cannot be annotated with \"kson_map\" option", GetFullName());
        }
        const auto* keyField = descriptor->message_type()->FindFieldByNumber(1);
        if (!keyField || !IsMapKeyType(keyField->type())) {
            THROW_ERROR_EXCEPTION("Map field %v has invalid key type", GetFullName());
        }
    }
    if (BytesFieldConverter_ && descriptor->type() != FieldDescriptor::TYPE_BYTES) {
        THROW_ERROR_EXCEPTION("Field %v with custom converter has invalid type, only bytes fields are allowed", GetFullName());
    }
}

const FieldDescriptor* TProtobufField::GetUnderlying() const
{
    return Underlying_;
}

TStringBuf TProtobufField::GetFullName() const
{
    return Underlying_->full_name();
}

int TProtobufField::GetNumber() const
{
    return Underlying_->number();
}

// Puts the field number above the three bits of the wire type: an int32 field 1 gives 1 * 8 + 0 =
// 8, a string field 2 gives 2 * 8 + 2 = 18. A packed repeated field gets the length-delimited wire
// type, not that of its elements.
uint32_t TProtobufField::GetTag() const
{
    return WireFormat::MakeTag(Underlying_);
}

FieldDescriptor::Type TProtobufField::GetType() const
{
    return Underlying_->type();
}

TStringBuf TProtobufField::GetKsonName() const
{
    return *KsonName_;
}

const TString& TProtobufField::GetKsonNameString() const
{
    return *KsonName_;
}

const std::vector<TStringBuf>& TProtobufField::GetKsonNameAliases() const
{
    return KsonNameAliases_;
}

// Either the proto2 label or the KSON option is enough. With the option, a field labelled optional
// or repeated counts as required too, and IsOptional then returns false.
bool TProtobufField::IsRequired() const
{
    return Underlying_->is_required() || Required_;
}

bool TProtobufField::IsOptional() const
{
    return Underlying_->is_optional() && !Required_;
}

// Protobuf treats a map as a repeated entry message. With the kson_map option the field is
// reported by IsKsonMap instead; without it the map still counts as repeated, a list of key and
// value entries.
bool TProtobufField::IsRepeated() const
{
    return Underlying_->is_repeated() && !KsonMap_;
}

bool TProtobufField::IsKsonMap() const
{
    return KsonMap_;
}

bool TProtobufField::IsKsonString() const
{
    return KsonString_;
}

// Call this and GetKsonMapValueField only for a map field: they go through MessageType_ and expect
// the entry message to hold fields 1 and 2.
const TProtobufField* TProtobufField::GetKsonMapKeyField() const
{
    return MessageType_->GetFieldByNumber(1);
}

const TProtobufField* TProtobufField::GetKsonMapValueField() const
{
    return MessageType_->GetFieldByNumber(2);
}

const TProtobufMessageType* TProtobufField::GetMessageType() const
{
    return MessageType_;
}

const TProtobufEnumType* TProtobufField::GetEnumType() const
{
    return EnumType_;
}

const std::optional<TProtobufMessageBytesFieldConverter>& TProtobufField::GetBytesFieldConverter() const
{
    return BytesFieldConverter_;
}

////////////////////////////////////////////////////////////////////////////////

TProtobufMessageType::TProtobufMessageType(TProtobufTypeRegistry* registry, const Descriptor* descriptor)
    : Registry_(registry)
    , Underlying_(descriptor)
    , AttributeDictionary_(descriptor->options().GetExtension(NProto::attribute_dictionary))
    , Converter_(registry->FindMessageTypeConverter(descriptor))
{ }

const Descriptor* TProtobufMessageType::GetUnderlying() const
{
    return Underlying_;
}

TStringBuf TProtobufMessageType::GetFullName() const
{
    return Underlying_->full_name();
}

bool TProtobufMessageType::IsAttributeDictionary() const
{
    return AttributeDictionary_;
}

// Matches the KSON name or an alias, since RegisterField enters both in the same map. The protobuf
// name is found only where it equals one of them. Returns null for an unknown name.
const TProtobufField* TProtobufMessageType::FindFieldByName(TStringBuf name) const
{
    auto it = NameToField_.find(name);
    return it == NameToField_.end() ? nullptr : it->second;
}

const TProtobufField* TProtobufMessageType::FindFieldByNumber(int number) const
{
    auto it = NumberToField_.find(number);
    return it == NumberToField_.end() ? nullptr : it->second;
}

// For numbers already known to belong to this message: an unknown one fails the ZR_VERIFY, where
// FindFieldByNumber would return null.
const TProtobufField* TProtobufMessageType::GetFieldByNumber(int number) const
{
    const auto* field = FindFieldByNumber(number);
    ZR_VERIFY(field);
    return field;
}

// The numbers stand in registration order, declared fields before extensions, so they need not be
// ascending.
const std::vector<int>& TProtobufMessageType::GetRequiredFieldNumbers() const
{
    return RequiredFieldNumbers_;
}

bool TProtobufMessageType::IsReservedFieldName(TStringBuf name) const
{
    return ReservedFieldNames_.contains(name);
}

// The ranges are half-open: a declaration of 5 to 8 is held as start 5 and end 9, so 8 matches and
// 9 does not.
bool TProtobufMessageType::IsReservedFieldNumber(int number) const
{
    for (int index = 0; index < Underlying_->reserved_range_count(); ++index) {
        const auto* range = Underlying_->reserved_range(index);
        if (range->start <= number && number < range->end) {
            return true;
        }
    }
    return false;
}

const std::optional<TProtobufMessageConverter>& TProtobufMessageType::GetConverter() const
{
    return Converter_;
}

// Kept apart from the constructor because the type must already be in the registry's map when its
// fields are registered; a field that leads back to this message then finds the entry instead of
// building it again.
void TProtobufMessageType::Build()
{
    for (int index = 0; index < Underlying_->field_count(); ++index) {
        RegisterField(Underlying_->field(index));
    }

    // Extensions are registered like declared fields, so their names and numbers must not clash
    // with those either. Only extensions known to the descriptor pool at this moment are picked
    // up.
    std::vector<const FieldDescriptor*> extensions;
    Underlying_->file()->pool()->FindAllExtensions(Underlying_, &extensions);
    for (const auto* extension : extensions) {
        RegisterField(extension);
    }

    for (int index = 0; index < Underlying_->reserved_name_count(); ++index) {
        ReservedFieldNames_.insert(TString(Underlying_->reserved_name(index)));
    }
}

// The lookup maps hold plain pointers to the field, which Fields_ owns only from the last line on.
// If a check throws before that, the field is destroyed while entries may still point to it, so a
// type whose Build failed has to be dropped whole, as ReflectMessageType does.
void TProtobufMessageType::RegisterField(const FieldDescriptor* descriptor)
{
    auto field = std::make_unique<TProtobufField>(Registry_, descriptor);
    if (field->IsRequired()) {
        RequiredFieldNumbers_.push_back(field->GetNumber());
    }

    // Names and aliases of all fields share one namespace. An alias equal to its own field's name
    // is a duplicate as well and throws.
    auto registerName = [&](TStringBuf name) {
        if (!NameToField_.emplace(name, field.get()).second) {
            THROW_ERROR_EXCEPTION("Duplicate KSON name %Qv of field %v in message %v",
                name,
                field->GetFullName(),
                GetFullName());
        }
    };
    registerName(field->GetKsonName());
    for (auto alias : field->GetKsonNameAliases()) {
        registerName(alias);
    }
    if (!NumberToField_.emplace(field->GetNumber(), field.get()).second) {
        THROW_ERROR_EXCEPTION("Duplicate field number %v in message %v",
            field->GetNumber(),
            GetFullName());
    }

    Fields_.push_back(std::move(field));
}

////////////////////////////////////////////////////////////////////////////////

TProtobufEnumType::TProtobufEnumType(TProtobufTypeRegistry* registry, const EnumDescriptor* descriptor)
    : Registry_(registry)
    , Underlying_(descriptor)
{ }

const EnumDescriptor* TProtobufEnumType::GetUnderlying() const
{
    return Underlying_;
}

TStringBuf TProtobufEnumType::GetFullName() const
{
    return Underlying_->full_name();
}

std::optional<int> TProtobufEnumType::FindValueByLiteral(TStringBuf literal) const
{
    auto it = LiteralToValue_.find(literal);
    if (it == LiteralToValue_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// An empty view means that the enum declares no value with this number; the caller has to tell
// that case apart before writing a literal.
TStringBuf TProtobufEnumType::FindLiteralByValue(int value) const
{
    auto it = ValueToLiteral_.find(value);
    return it == ValueToLiteral_.end() ? TStringBuf() : it->second;
}

void TProtobufEnumType::Build()
{
    for (int index = 0; index < Underlying_->value_count(); ++index) {
        const auto* value = Underlying_->value(index);
        auto literal = Registry_->GetKsonLiteral(value);
        // A literal must lead to a single number, but several literals may share one: with A = 1
        // and B = 1, both names are found and both give 1.
        if (!LiteralToValue_.emplace(literal, value->number()).second) {
            THROW_ERROR_EXCEPTION("Duplicate KSON literal %Qv in enum %v", literal, GetFullName());
        }
        // Values sharing a number write as the first declared of them.
        ValueToLiteral_.emplace(value->number(), literal);
    }
}

////////////////////////////////////////////////////////////////////////////////

size_t TProtobufTypeRegistry::TBytesFieldKeyHash::operator()(const TBytesFieldKey& key) const
{
    // Mixes the number into the descriptor's hash so that the fields of one message get different
    // hashes: fields 1 and 2 differ by exactly 1.
    return THash<const Descriptor*>()(key.Descriptor) * 31 + static_cast<size_t>(key.FieldNumber);
}

TProtobufTypeRegistry* TProtobufTypeRegistry::Get()
{
    return Singleton<TProtobufTypeRegistry>();
}

void TProtobufTypeRegistry::VerifyLocked() const
{
    ZR_VERIFY((Lock_).IsLocked());
}

// Returns the same pointer for a descriptor on each successful call; the registry keeps ownership.
// Throws if a queued action fails or if the message, or one it reaches, has invalid options or
// clashing names.
const TProtobufMessageType* TProtobufTypeRegistry::ReflectMessageType(const Descriptor* descriptor)
{
    // Only types whose build has succeeded are put in this map, so a hit can be used without
    // taking the lock.
    if (auto* type = MessageTypeSyncMap_.Find(descriptor)) {
        return *type;
    }

    // Two threads may both miss above. The second waits here, then finds the finished type in
    // MessageTypeMap_ and does not build it again.
    auto guard = Guard(Lock_);
    Initialize();

    // Collects the descriptors added during this call, nested ones included, so that a failure
    // removes just these and leaves older types in place.
    CreatedMessageTypes_.clear();
    TProtobufMessageType* type;
    try {
        type = ReflectMessageTypeInternal(descriptor);
    } catch (...) {
        // The types built by this call refer only to each other (older types are finished
        // and refer only to older ones), so they leave together and a later reflection
        // builds them afresh.
        for (const auto* created : CreatedMessageTypes_) {
            MessageTypeMap_.erase(created);
        }
        CreatedMessageTypes_.clear();
        throw;
    }
    CreatedMessageTypes_.clear();

    // Publishing comes last, after the whole graph is built, so that other threads never get an
    // unfinished type from this map. Nested message types are not published here; they enter the
    // map when they are reflected themselves.
    ZR_VERIFY(*MessageTypeSyncMap_.FindOrInsert(descriptor, [&] { return type; }).first == type);
    return type;
}

TProtobufMessageType* TProtobufTypeRegistry::ReflectMessageTypeInternal(const Descriptor* descriptor)
{
    VerifyLocked();

    // A type still being built further up this call path is returned unfinished: that is
    // how a message that contains itself terminates.
    auto it = MessageTypeMap_.find(descriptor);
    if (it != MessageTypeMap_.end()) {
        return it->second.get();
    }

    // The entry goes into the map and into the rollback list before Build runs: the first ends
    // recursion, the second lets a failed build be undone.
    auto* type = MessageTypeMap_.emplace(descriptor, std::make_unique<TProtobufMessageType>(this, descriptor)).first->second.get();
    CreatedMessageTypes_.push_back(descriptor);
    type->Build();
    return type;
}

// Unlike a message, an enum reaches no other types, so it is complete once its own Build returns.
// It can be published at once and stays valid even if the message that led to it fails later.
TProtobufEnumType* TProtobufTypeRegistry::ReflectEnumTypeInternal(const EnumDescriptor* descriptor)
{
    VerifyLocked();

    auto it = EnumTypeMap_.find(descriptor);
    if (it != EnumTypeMap_.end()) {
        return it->second.get();
    }

    auto* type = EnumTypeMap_.emplace(descriptor, std::make_unique<TProtobufEnumType>(this, descriptor)).first->second.get();
    try {
        type->Build();
    } catch (...) {
        // Nothing refers to an enum type before its build returns.
        EnumTypeMap_.erase(descriptor);
        throw;
    }
    ZR_VERIFY(*EnumTypeSyncMap_.FindOrInsert(descriptor, [&] { return type; }).first == type);
    return type;
}

// Runs before types are built, so that converters registered by the actions are in place when
// message types and fields copy theirs. The actions run with the registry lock held.
void TProtobufTypeRegistry::Initialize() const
{
    VerifyLocked();
    // Each action leaves the list before it runs: one that throws is not run again, and
    // those after it wait for the next reflection.
    while (!RegisterActions_.empty()) {
        auto action = std::move(RegisterActions_.front());
        RegisterActions_.erase(RegisterActions_.begin());
        action();
    }
}

// New actions go to the back and Initialize takes them from the front, so they run in the order in
// which they were added.
void TProtobufTypeRegistry::AddRegisterAction(TRegisterAction action)
{
    RegisterActions_.push_back(std::move(action));
}

// A message type can have one converter: a second registration for the same descriptor fails the
// ZR_VERIFY instead of replacing the first.
void TProtobufTypeRegistry::RegisterMessageTypeConverter(const Descriptor* descriptor, const TProtobufMessageConverter& converter)
{
    bool emplaced = MessageTypeConverterMap_.emplace(descriptor, converter).second;
    ZR_VERIFY(emplaced);
}

// Returns a copy, which the message type keeps. A converter registered after the type was built
// therefore has no effect on it.
std::optional<TProtobufMessageConverter> TProtobufTypeRegistry::FindMessageTypeConverter(const Descriptor* descriptor) const
{
    VerifyLocked();
    auto it = MessageTypeConverterMap_.find(descriptor);
    if (it == MessageTypeConverterMap_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<TProtobufMessageBytesFieldConverter> TProtobufTypeRegistry::FindMessageBytesFieldConverter(
    const Descriptor* descriptor,
    int fieldNumber) const
{
    VerifyLocked();
    auto it = MessageBytesFieldConverterMap_.find(TBytesFieldKey{descriptor, fieldNumber});
    if (it == MessageBytesFieldConverterMap_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// An explicit field_name option is used exactly as written; without one, or with an empty one, the
// name is derived from the protobuf name.
const TString& TProtobufTypeRegistry::GetKsonName(const FieldDescriptor* descriptor)
{
    VerifyLocked();
    return GetKsonNameFromDescriptor(descriptor, TString(descriptor->options().GetExtension(NProto::field_name)));
}

// The option text is interned first, so the returned views stay valid after the temporary strings
// are gone. Aliases are taken as written, with no change to underscore case.
std::vector<TStringBuf> TProtobufTypeRegistry::GetKsonNameAliases(const FieldDescriptor* descriptor)
{
    VerifyLocked();
    std::vector<TStringBuf> aliases;
    const auto& options = descriptor->options();
    int count = options.ExtensionSize(NProto::field_name_alias);
    for (int index = 0; index < count; ++index) {
        aliases.push_back(InternString(TString(options.GetExtension(NProto::field_name_alias, index))));
    }
    return aliases;
}

// Follows the same rule as field names. With derived names an all-capital value such as RED
// becomes r_e_d, so enum_value_name is the way to get another literal.
TStringBuf TProtobufTypeRegistry::GetKsonLiteral(const EnumValueDescriptor* descriptor)
{
    VerifyLocked();
    return GetKsonNameFromDescriptor(descriptor, TString(descriptor->options().GetExtension(NProto::enum_value_name)));
}

const TString& TProtobufTypeRegistry::GetKsonNameFromDescriptor(const FieldDescriptor* descriptor, const TString& nameOption)
{
    if (!nameOption.empty()) {
        return InternStringRef(nameOption);
    }
    return InternStringRef(DeriveKsonName(descriptor->name(), descriptor->file()));
}

const TString& TProtobufTypeRegistry::GetKsonNameFromDescriptor(const EnumValueDescriptor* descriptor, const TString& nameOption)
{
    if (!nameOption.empty()) {
        return InternStringRef(nameOption);
    }
    return InternStringRef(DeriveKsonName(descriptor->name(), descriptor->type()->file()));
}

TStringBuf TProtobufTypeRegistry::InternString(const TString& string)
{
    return InternStringRef(string);
}

// Equal strings give a reference to the same stored copy. Fields keep pointers to it, so stored
// strings must not be erased or moved while reflection types exist.
const TString& TProtobufTypeRegistry::InternStringRef(const TString& string)
{
    VerifyLocked();
    return *InternedStrings_.insert(string).first;
}

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

// Both checks below need ascending order: the first compares neighbours only, the second uses a
// binary search.
void TProtobufTranscoderBase::SortFields(TFieldNumberList* numbers)
{
    std::sort(numbers->begin(), numbers->end());
}

// Expects a sorted list, where equal numbers are adjacent: 3, 1, 3 is sorted to 1, 3, 3 and the
// last pair is reported. Each repeated number must belong to the type, since its name is looked up
// for the error.
void TProtobufTranscoderBase::ValidateNoFieldDuplicates(const TProtobufMessageType* type, const TFieldNumberList& numbers)
{
    for (size_t index = 1; index < numbers.size(); ++index) {
        if (numbers[index - 1] == numbers[index]) {
            // The field is pushed just before the throw, so that the reported path ends with the
            // field at fault and not with its parent.
            KPathStack_.Push(type->GetFieldByNumber(numbers[index])->GetKsonNameString());
            auto path = KPathStack_.GetPath();
            THROW_ERROR_EXCEPTION("Duplicate field %v", path)
                << TErrorAttribute("kpath", path)
                << TErrorAttribute("protobuf_type", type->GetFullName());
        }
    }
}

// Expects sorted numbers and reports the first absent field in registration order, not the one
// with the lowest number.
void TProtobufTranscoderBase::ValidateRequiredFieldsPresent(const TProtobufMessageType* type, const TFieldNumberList& numbers)
{
    const auto& required = type->GetRequiredFieldNumbers();
    // Equal sizes skip the search. This relies on the list holding nothing but distinct required
    // numbers, for which equal counts mean that none is absent.
    if (numbers.size() == required.size()) {
        return;
    }
    for (int number : required) {
        if (!std::binary_search(numbers.begin(), numbers.end(), number)) {
            const auto* field = type->GetFieldByNumber(number);
            KPathStack_.Push(field->GetKsonNameString());
            auto path = KPathStack_.GetPath();
            THROW_ERROR_EXCEPTION("Missing required field %v", path)
                << TErrorAttribute("kpath", path)
                << TErrorAttribute("protobuf_type", type->GetFullName())
                << TErrorAttribute("protobuf_field", field->GetFullName());
        }
    }
}

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

namespace {

// The framework's own converters (GUIDs, extension sets) are queued by static initialisers
// of their units. These references keep both units, and so their initialisers, in every
// program that links the interop from the static library.
[[gnu::used]] const void* const FrameworkConverterUnits[] = {
    reinterpret_cast<const void*>(&SerializeGuidMessage),
    reinterpret_cast<const void*>(static_cast<void (*)(const TExtensionSet&, IKsonConsumer*)>(&Serialize)),
};

} // namespace

// The returned type belongs to the process-wide registry, so callers must not delete it.
const TProtobufMessageType* ReflectProtobufMessageType(const Descriptor* descriptor)
{
    return TProtobufTypeRegistry::Get()->ReflectMessageType(descriptor);
}

// Only queues the action, which makes it usable from static initialisers. It runs at the next
// reflection that misses the published map; asking for an already published type does not trigger
// it.
void AddProtobufConverterRegisterAction(TProtobufTypeRegistry::TRegisterAction action)
{
    TProtobufTypeRegistry::Get()->AddRegisterAction(std::move(action));
}

// Takes effect at once, for types built from then on. Calling it from a queued action places the
// registration ahead of the build that follows in the same reflection.
void RegisterCustomProtobufConverter(const Descriptor* descriptor, const TProtobufMessageConverter& converter)
{
    TProtobufTypeRegistry::Get()->RegisterMessageTypeConverter(descriptor, converter);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
