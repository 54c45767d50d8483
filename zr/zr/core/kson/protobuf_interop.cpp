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
    TString result;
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

bool IsMapKeyType(FieldDescriptor::Type type)
{
    return IsStringType(type) || IsSignedIntegralType(type) || IsUnsignedIntegralType(type);
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TProtobufField::TProtobufField(TProtobufTypeRegistry* registry, const FieldDescriptor* descriptor)
    : Underlying_(descriptor)
    , KsonName_(&registry->GetKsonName(descriptor))
    , KsonNameAliases_(registry->GetKsonNameAliases(descriptor))
{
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

    BytesFieldConverter_ = registry->FindMessageBytesFieldConverter(descriptor->containing_type(), descriptor->number());

    if (KsonMap_) {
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

bool TProtobufField::IsRequired() const
{
    return Underlying_->is_required() || Required_;
}

bool TProtobufField::IsOptional() const
{
    return Underlying_->is_optional() && !Required_;
}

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

const TProtobufField* TProtobufMessageType::GetFieldByNumber(int number) const
{
    const auto* field = FindFieldByNumber(number);
    ZR_VERIFY(field);
    return field;
}

const std::vector<int>& TProtobufMessageType::GetRequiredFieldNumbers() const
{
    return RequiredFieldNumbers_;
}

bool TProtobufMessageType::IsReservedFieldName(TStringBuf name) const
{
    return ReservedFieldNames_.contains(name);
}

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

void TProtobufMessageType::Build()
{
    for (int index = 0; index < Underlying_->field_count(); ++index) {
        RegisterField(Underlying_->field(index));
    }

    std::vector<const FieldDescriptor*> extensions;
    Underlying_->file()->pool()->FindAllExtensions(Underlying_, &extensions);
    for (const auto* extension : extensions) {
        RegisterField(extension);
    }

    for (int index = 0; index < Underlying_->reserved_name_count(); ++index) {
        ReservedFieldNames_.insert(TString(Underlying_->reserved_name(index)));
    }
}

void TProtobufMessageType::RegisterField(const FieldDescriptor* descriptor)
{
    auto field = std::make_unique<TProtobufField>(Registry_, descriptor);
    if (field->IsRequired()) {
        RequiredFieldNumbers_.push_back(field->GetNumber());
    }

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

const TProtobufMessageType* TProtobufTypeRegistry::ReflectMessageType(const Descriptor* descriptor)
{
    if (auto* type = MessageTypeSyncMap_.Find(descriptor)) {
        return *type;
    }

    auto guard = Guard(Lock_);
    Initialize();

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

    auto* type = MessageTypeMap_.emplace(descriptor, std::make_unique<TProtobufMessageType>(this, descriptor)).first->second.get();
    CreatedMessageTypes_.push_back(descriptor);
    type->Build();
    return type;
}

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

void TProtobufTypeRegistry::AddRegisterAction(TRegisterAction action)
{
    RegisterActions_.push_back(std::move(action));
}

void TProtobufTypeRegistry::RegisterMessageTypeConverter(const Descriptor* descriptor, const TProtobufMessageConverter& converter)
{
    bool emplaced = MessageTypeConverterMap_.emplace(descriptor, converter).second;
    ZR_VERIFY(emplaced);
}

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

const TString& TProtobufTypeRegistry::GetKsonName(const FieldDescriptor* descriptor)
{
    VerifyLocked();
    return GetKsonNameFromDescriptor(descriptor, TString(descriptor->options().GetExtension(NProto::field_name)));
}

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

const TString& TProtobufTypeRegistry::InternStringRef(const TString& string)
{
    VerifyLocked();
    return *InternedStrings_.insert(string).first;
}

////////////////////////////////////////////////////////////////////////////////

namespace NDetail {

void TProtobufTranscoderBase::SortFields(TFieldNumberList* numbers)
{
    std::sort(numbers->begin(), numbers->end());
}

void TProtobufTranscoderBase::ValidateNoFieldDuplicates(const TProtobufMessageType* type, const TFieldNumberList& numbers)
{
    for (size_t index = 1; index < numbers.size(); ++index) {
        if (numbers[index - 1] == numbers[index]) {
            KPathStack_.Push(type->GetFieldByNumber(numbers[index])->GetKsonNameString());
            auto path = KPathStack_.GetPath();
            THROW_ERROR_EXCEPTION("Duplicate field %v", path)
                << TErrorAttribute("kpath", path)
                << TErrorAttribute("protobuf_type", type->GetFullName());
        }
    }
}

void TProtobufTranscoderBase::ValidateRequiredFieldsPresent(const TProtobufMessageType* type, const TFieldNumberList& numbers)
{
    const auto& required = type->GetRequiredFieldNumbers();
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

// Reads the wire bytes of one message and sends the KSON events of its fields while it
// reads. Nesting lives in explicit stacks, not in recursion: the type stack holds one
// entry per message being read, the limit stack the input limit in force before each
// nested message and key/value entry.
class TProtobufParser
    : public TProtobufTranscoderBase
{
public:
    TProtobufParser(
        IKsonConsumer* consumer,
        google::protobuf::io::ZeroCopyInputStream* input,
        const TProtobufMessageType* rootType,
        const TProtobufParserOptions& options)
        : Consumer_(consumer)
        , RootType_(rootType)
        , Options_(options)
        , InputStream_(input)
        , Input_(InputStream_)
    { }

    void Parse()
    {
        TypeStack_.emplace_back(RootType_);
        Consumer_->OnBeginMap();

        while (true) {
            const auto* type = TypeStack_.back().MessageType;
            bool goOn;
            if (type->IsAttributeDictionary()) {
                goOn = ParseAttributeDictionary();
            } else if (IsKsonMapEntry()) {
                goOn = ParseMapEntry();
            } else {
                goOn = ParseRegular();
            }
            if (goOn) {
                continue;
            }

            CheckEndOfMessage("message");

            auto& entry = TypeStack_.back();
            CloseRepeated(&entry);
            SortFields(&entry.OptionalFieldNumbers);
            ValidateNoFieldDuplicates(entry.MessageType, entry.OptionalFieldNumbers);
            SortFields(&entry.RequiredFieldNumbers);
            ValidateNoFieldDuplicates(entry.MessageType, entry.RequiredFieldNumbers);
            bool isKsonMapEntry = IsKsonMapEntry();
            if (!Options_.SkipRequiredFields && !isKsonMapEntry) {
                ValidateRequiredFieldsPresent(entry.MessageType, entry.RequiredFieldNumbers);
            }

            if (TypeStack_.size() == 1) {
                break;
            }

            if (!isKsonMapEntry) {
                OnEndMap();
            } else if (entry.RequiredFieldNumbers.size() != 2) {
                THROW_ERROR_EXCEPTION("Incomplete entry in protobuf map")
                    << TErrorAttribute("kpath", KPathStack_.GetPath());
            }

            TypeStack_.pop_back();
            Input_.PopLimit(LimitStack_.back());
            LimitStack_.pop_back();
        }

        Consumer_->OnEndMap();
        TypeStack_.pop_back();

        ZR_VERIFY(TypeStack_.empty());
        ZR_VERIFY(KPathStack_.IsEmpty());
        ZR_VERIFY(LimitStack_.empty());
    }

private:
    struct TTypeEntry
    {
        explicit TTypeEntry(const TProtobufMessageType* messageType)
            : MessageType(messageType)
        { }

        const TProtobufMessageType* MessageType;
        // For a kson_map entry: every field number met.
        TFieldNumberList RequiredFieldNumbers;
        TFieldNumberList OptionalFieldNumbers;
        // The repeated or kson_map field whose list or map is open.
        const TProtobufField* RepeatedField = nullptr;
        int RepeatedIndex = -1;

        void BeginRepeated(const TProtobufField* field)
        {
            ZR_ASSERT(!RepeatedField);
            ZR_ASSERT(RepeatedIndex == -1);
            RepeatedField = field;
            RepeatedIndex = 0;
        }

        int GenerateNextListIndex()
        {
            ZR_ASSERT(RepeatedField);
            return ++RepeatedIndex;
        }

        void ResetRepeated()
        {
            RepeatedField = nullptr;
            RepeatedIndex = -1;
        }
    };

    IKsonConsumer* const Consumer_;
    const TProtobufMessageType* const RootType_;
    const TProtobufParserOptions Options_;
    google::protobuf::io::ZeroCopyInputStream* const InputStream_;
    google::protobuf::io::CodedInputStream Input_;

    std::vector<TTypeEntry> TypeStack_;
    std::vector<int> LimitStack_;

    std::vector<char> PooledBuffer_;
    std::vector<char> KeyBuffer_;
    std::vector<char> ValueBuffer_;

    ////////////////////////////////////////////////////////////////////////////

    // Everything the input still holds of a length-delimited value of the given length,
    // or false when it holds less. The declared length is believed only as far as bytes
    // arrive: a short input never sizes a buffer to what it claims. The result views the
    // input's own block when the value lies in it, else `buffer`; it is valid until the
    // next read.
    bool ReadBytes(uint64_t length, std::vector<char>* buffer, TStringBuf* result)
    {
        const void* data;
        int size;
        if (length == 0) {
            // Not a null view: consumers may hand its pointer to memcpy.
            *result = TStringBuf("", 0);
            return true;
        }
        if (!Input_.GetDirectBufferPointer(&data, &size)) {
            return false;
        }
        if (static_cast<uint64_t>(size) >= length) {
            *result = TStringBuf(static_cast<const char*>(data), length);
            Input_.Skip(static_cast<int>(length));
            return true;
        }

        buffer->clear();
        while (length > 0) {
            if (!Input_.GetDirectBufferPointer(&data, &size)) {
                return false;
            }
            auto chunk = std::min<uint64_t>(size, length);
            const auto* begin = static_cast<const char*>(data);
            buffer->insert(buffer->end(), begin, begin + chunk);
            Input_.Skip(static_cast<int>(chunk));
            length -= chunk;
        }
        *result = TStringBuf(buffer->data(), buffer->size());
        return true;
    }

    // A length-delimited value whose length is read first, copied into `buffer`.
    // Returns false when the length or the bytes cannot be read; throws for a length of
    // 2^31 bytes or more.
    template <class TOnInvalidLength>
    bool ReadLengthDelimitedCopy(std::vector<char>* buffer, bool* lengthRead, const TOnInvalidLength& onInvalidLength)
    {
        uint64_t length;
        *lengthRead = Input_.ReadVarint64(&length);
        if (!*lengthRead) {
            return false;
        }
        CheckLength(length, onInvalidLength);
        TStringBuf bytes;
        if (!ReadBytes(length, buffer, &bytes)) {
            return false;
        }
        if (bytes.data() != buffer->data()) {
            buffer->assign(bytes.begin(), bytes.end());
        }
        return true;
    }

    template <class TOnInvalidLength>
    static void CheckLength(uint64_t length, const TOnInvalidLength& onInvalidLength)
    {
        if (length > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            onInvalidLength(length);
        }
    }

    // The reader of a message has met tag 0: the message must end at its limit (or, for
    // the root, at the end of the input), not at a zero or broken tag and not where the
    // input runs out inside a nested message or entry.
    void CheckEndOfMessage(TStringBuf what)
    {
        if (Input_.CurrentPosition() > MaxProtobufMessageSize) {
            THROW_ERROR_EXCEPTION("Protobuf message of %v bytes or more exceeds the limit of %v bytes",
                std::numeric_limits<int>::max(),
                MaxProtobufMessageSize)
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
        if (!Input_.ConsumedEntireMessage()) {
            THROW_ERROR_EXCEPTION("Malformed field tag in %v at %v", what, KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
        if (Input_.BytesUntilLimit() > 0) {
            THROW_ERROR_EXCEPTION("Input ended %v bytes before the end of the %v at %v",
                Input_.BytesUntilLimit(),
                what,
                KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
    }

    bool IsKsonMapEntry() const
    {
        if (TypeStack_.size() < 2) {
            return false;
        }
        const auto* field = TypeStack_[TypeStack_.size() - 2].RepeatedField;
        return field && field->IsKsonMap();
    }

    ////////////////////////////////////////////////////////////////////////////

    void OnKeyedItem(const TProtobufField* field)
    {
        Consumer_->OnKeyedItem(field->GetKsonName());
        KPathStack_.Push(field->GetKsonNameString());
    }

    void OnKeyedItem(TString key)
    {
        Consumer_->OnKeyedItem(key);
        KPathStack_.Push(std::move(key));
    }

    void OnListItem(int index)
    {
        Consumer_->OnListItem();
        KPathStack_.Push(index);
    }

    void OnBeginList()
    {
        Consumer_->OnBeginList();
    }

    void OnBeginMap()
    {
        Consumer_->OnBeginMap();
    }

    void OnEndList()
    {
        Consumer_->OnEndList();
        KPathStack_.Pop();
    }

    void OnEndMap()
    {
        Consumer_->OnEndMap();
        KPathStack_.Pop();
    }

    void CloseRepeated(TTypeEntry* entry)
    {
        if (entry->RepeatedField) {
            if (entry->RepeatedField->IsKsonMap()) {
                OnEndMap();
            } else {
                OnEndList();
            }
        }
        entry->ResetRepeated();
    }

    template <class TStep>
    void ParseScalar(const TStep& step)
    {
        step();
        KPathStack_.Pop();
    }

    template <class TValue>
    void FillPooledStringWithInteger(TValue value)
    {
        PooledBuffer_.resize(64);
        auto result = std::to_chars(PooledBuffer_.data(), PooledBuffer_.data() + PooledBuffer_.size(), value);
        PooledBuffer_.resize(result.ptr - PooledBuffer_.data());
    }

    ////////////////////////////////////////////////////////////////////////////

    TError MakeError(TError error)
    {
        return std::move(error) << TErrorAttribute("kpath", KPathStack_.GetPath());
    }

    [[noreturn]] void ThrowReadError(TStringBuf what)
    {
        THROW_ERROR_EXCEPTION("Error reading \"%v\" value for field %v", what, KPathStack_.GetHumanReadablePath())
            << TErrorAttribute("kpath", KPathStack_.GetPath());
    }

    [[noreturn]] void ThrowUnexpectedValue(const TProtobufField* field, TStringBuf what)
    {
        THROW_ERROR_EXCEPTION("Unexpected \"%v\" value for field %v", what, KPathStack_.GetHumanReadablePath())
            << TErrorAttribute("kpath", KPathStack_.GetPath())
            << TErrorAttribute("proto_field", field->GetFullName());
    }

    void CheckFieldLength(uint64_t length)
    {
        CheckLength(length, [&](uint64_t length) {
            THROW_ERROR_EXCEPTION("Invalid length %v for field %v", length, KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        });
    }

    ////////////////////////////////////////////////////////////////////////////

    bool ParseRegular()
    {
        auto tag = Input_.ReadTag();
        if (tag == 0) {
            return false;
        }
        auto wireType = WireFormatLite::GetTagWireType(tag);
        int number = WireFormatLite::GetTagFieldNumber(tag);

        if (number == UnknownKsonFieldNumber) {
            if (wireType != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                THROW_ERROR_EXCEPTION("Invalid wire type %v while parsing unknown field at %v",
                    static_cast<int>(wireType),
                    KPathStack_.GetHumanReadablePath())
                    << TErrorAttribute("kpath", KPathStack_.GetPath());
            }
            CloseRepeated(&TypeStack_.back());
            ParseKeyValuePair();
            return true;
        }

        auto& entry = TypeStack_.back();
        const auto* field = entry.MessageType->FindFieldByNumber(number);
        if (!field) {
            if (!Options_.SkipUnknownFields && !entry.MessageType->IsReservedFieldNumber(number)) {
                THROW_ERROR_EXCEPTION("Unknown field number %v at %v", number, KPathStack_.GetHumanReadablePath())
                    << TErrorAttribute("kpath", KPathStack_.GetPath())
                    << TErrorAttribute("proto_type", entry.MessageType->GetFullName());
            }
            SkipUnknownField(number, tag, wireType);
            return true;
        }

        if (field != entry.RepeatedField) {
            CloseRepeated(&entry);
            OnKeyedItem(field);
            if (field->IsKsonMap()) {
                entry.BeginRepeated(field);
                OnBeginMap();
            } else if (field->IsRepeated()) {
                entry.BeginRepeated(field);
                OnBeginList();
                OnListItem(0);
            }
        } else if (!field->IsKsonMap()) {
            ZR_ASSERT(field->IsRepeated());
            OnListItem(entry.GenerateNextListIndex());
        }

        if (field->IsRequired()) {
            entry.RequiredFieldNumbers.push_back(number);
        } else if (field->IsOptional()) {
            entry.OptionalFieldNumbers.push_back(number);
        }

        // May push onto the type stack: `entry` is not used afterwards.
        ParseFieldValue(field, tag, wireType);
        return true;
    }

    void SkipUnknownField(int number, uint32_t tag, WireFormatLite::WireType wireType)
    {
        switch (wireType) {
            case WireFormatLite::WIRETYPE_VARINT: {
                uint64_t value;
                if (!Input_.ReadVarint64(&value)) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"varint\" value for unknown field %v", number));
                }
                break;
            }
            case WireFormatLite::WIRETYPE_FIXED64: {
                uint64_t value;
                if (!Input_.ReadLittleEndian64(&value)) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"fixed64\" value for unknown field %v", number));
                }
                break;
            }
            case WireFormatLite::WIRETYPE_FIXED32: {
                uint32_t value;
                if (!Input_.ReadLittleEndian32(&value)) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"fixed32\" value for unknown field %v", number));
                }
                break;
            }
            case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
                uint64_t length;
                if (!Input_.ReadVarint64(&length)) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"varint\" value for unknown field %v", number));
                }
                if (length > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
                    throw TErrorException() <<= MakeError(TError("Invalid length %v for unknown field %v", length, number));
                }
                if (!Input_.Skip(static_cast<int>(length))) {
                    throw TErrorException() <<= MakeError(TError("Error skipping unknown length-delimited field %v", number));
                }
                break;
            }
            default:
                throw TErrorException() <<= MakeError(TError("Unexpected wire type tag %x for unknown field %v", tag, number));
        }
    }

    bool ParseMapEntry()
    {
        auto tag = Input_.ReadTag();
        if (tag == 0) {
            return false;
        }
        auto wireType = WireFormatLite::GetTagWireType(tag);
        int number = WireFormatLite::GetTagFieldNumber(tag);

        auto& entry = TypeStack_.back();
        entry.RequiredFieldNumbers.push_back(number);

        if (number == 1) {
            if (entry.RequiredFieldNumbers.size() != 1) {
                throw TErrorException() <<= MakeError(TError("Out-of-order protobuf map key"));
            }
            ParseMapKey(entry.MessageType->GetFieldByNumber(1), tag, wireType);
            OnKeyedItem(TString(PooledBuffer_.data(), PooledBuffer_.size()));
            return true;
        }

        if (number != 2) {
            throw TErrorException() <<= MakeError(TError("Unexpected field number %v in protobuf map", number));
        }
        if (entry.RequiredFieldNumbers.size() != 2) {
            throw TErrorException() <<= MakeError(TError("Out-of-order protobuf map value"));
        }
        ParseFieldValue(entry.MessageType->GetFieldByNumber(2), tag, wireType);
        return true;
    }

    // Leaves the key's text in the pooled buffer.
    void ParseMapKey(const TProtobufField* keyField, uint32_t tag, WireFormatLite::WireType wireType)
    {
        auto keyType = keyField->GetType();
        switch (wireType) {
            case WireFormatLite::WIRETYPE_VARINT: {
                uint64_t value;
                if (!Input_.ReadVarint64(&value)) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"varint\" value for protobuf map key"));
                }
                switch (keyType) {
                    case FieldDescriptor::TYPE_INT64:
                        FillPooledStringWithInteger(static_cast<int64_t>(value));
                        break;
                    case FieldDescriptor::TYPE_UINT64:
                        FillPooledStringWithInteger(value);
                        break;
                    case FieldDescriptor::TYPE_INT32:
                        FillPooledStringWithInteger(static_cast<int32_t>(static_cast<uint32_t>(value)));
                        break;
                    case FieldDescriptor::TYPE_UINT32:
                        FillPooledStringWithInteger(static_cast<uint32_t>(value));
                        break;
                    case FieldDescriptor::TYPE_SINT32:
                        FillPooledStringWithInteger(ZigZagDecode32(static_cast<uint32_t>(value)));
                        break;
                    case FieldDescriptor::TYPE_SINT64:
                        FillPooledStringWithInteger(ZigZagDecode64(value));
                        break;
                    default:
                        // No key may be invented for a type that is not sent as a varint.
                        throw TErrorException() <<= MakeError(TError(
                            "Unexpected \"varint\" value for protobuf map key of type %Qv",
                            FieldDescriptor::TypeName(keyType)));
                }
                break;
            }
            case WireFormatLite::WIRETYPE_FIXED64: {
                uint64_t value;
                if (!Input_.ReadLittleEndian64(&value)) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"fixed64\" value for protobuf map key"));
                }
                if (IsSignedIntegralType(keyType)) {
                    FillPooledStringWithInteger(static_cast<int64_t>(value));
                } else {
                    FillPooledStringWithInteger(value);
                }
                break;
            }
            case WireFormatLite::WIRETYPE_FIXED32: {
                uint32_t value;
                if (!Input_.ReadLittleEndian32(&value)) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"fixed32\" value for protobuf map key"));
                }
                if (IsSignedIntegralType(keyType)) {
                    FillPooledStringWithInteger(static_cast<int32_t>(value));
                } else {
                    FillPooledStringWithInteger(value);
                }
                break;
            }
            case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
                bool lengthRead;
                bool read = ReadLengthDelimitedCopy(&PooledBuffer_, &lengthRead, [&](uint64_t length) {
                    throw TErrorException() <<= MakeError(TError("Invalid length %v of protobuf map key", length));
                });
                if (!lengthRead) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"varint\" value for protobuf map key length"));
                }
                if (!read) {
                    throw TErrorException() <<= MakeError(TError("Error reading \"string\" value for protobuf map key"));
                }
                break;
            }
            default:
                throw TErrorException() <<= MakeError(TError("Unexpected wire type tag %x for protobuf map key", tag));
        }
    }

    bool ParseAttributeDictionary()
    {
        while (true) {
            auto tag = Input_.ReadTag();
            if (tag == 0) {
                return false;
            }
            auto wireType = WireFormatLite::GetTagWireType(tag);
            int number = WireFormatLite::GetTagFieldNumber(tag);
            if (wireType != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                throw TErrorException() <<= MakeError(TError("Invalid wire type %v while parsing attribute dictionary %v",
                    static_cast<int>(wireType),
                    KPathStack_.GetHumanReadablePath()));
            }
            if (number != 1) {
                throw TErrorException() <<= MakeError(TError("Invalid field number %v while parsing attribute dictionary %v",
                    number,
                    KPathStack_.GetHumanReadablePath()));
            }
            ParseKeyValuePair();
        }
    }

    void ParseKeyValuePair()
    {
        auto path = [&] {
            return KPathStack_.GetHumanReadablePath();
        };
        auto throwVarintError = [&] {
            throw TErrorException() <<= MakeError(TError("Error reading \"varint\" value while parsing key-value pair at %v", path()));
        };
        auto onInvalidLength = [&](uint64_t length) {
            throw TErrorException() <<= MakeError(TError("Invalid length %v while parsing key-value pair at %v", length, path()));
        };

        uint64_t length;
        if (!Input_.ReadVarint64(&length)) {
            throwVarintError();
        }
        CheckLength(length, onInvalidLength);
        LimitStack_.push_back(Input_.PushLimit(static_cast<int>(length)));

        bool hasKey = false;
        bool hasValue = false;
        while (auto tag = Input_.ReadTag()) {
            auto wireType = WireFormatLite::GetTagWireType(tag);
            int number = WireFormatLite::GetTagFieldNumber(tag);
            if (number != 1 && number != 2) {
                throw TErrorException() <<= MakeError(TError("Invalid field number %v while parsing key-value pair at %v", number, path()));
            }
            if (wireType != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                throw TErrorException() <<= MakeError(TError("Invalid wire type %v while parsing key-value pair at %v",
                    static_cast<int>(wireType),
                    path()));
            }
            bool& has = number == 1 ? hasKey : hasValue;
            if (has) {
                if (number == 1) {
                    throw TErrorException() <<= MakeError(TError("Duplicate key found while parsing key-value pair at%v", path()));
                }
                throw TErrorException() <<= MakeError(TError("Duplicate value found while parsing key-value pair at %v", path()));
            }
            bool lengthRead;
            if (!ReadLengthDelimitedCopy(number == 1 ? &KeyBuffer_ : &ValueBuffer_, &lengthRead, onInvalidLength)) {
                if (!lengthRead) {
                    throwVarintError();
                }
                throw TErrorException() <<= MakeError(TError("Error reading \"string\" value while parsing key-value pair at %v", path()));
            }
            has = true;
        }
        CheckEndOfMessage("key-value pair");

        if (!hasKey) {
            throw TErrorException() <<= MakeError(TError("Missing key while parsing key-value pair at %v", path()));
        }
        if (!hasValue) {
            throw TErrorException() <<= MakeError(TError("Missing value while parsing key-value pair %v", path()));
        }

        TStringBuf key(KeyBuffer_.data(), KeyBuffer_.size());
        TStringBuf value(ValueBuffer_.data(), ValueBuffer_.size());
        try {
            ValidateKson(value, EKsonType::Node);
        } catch (const std::exception& ex) {
            throw TErrorException() <<= MakeError(TError("Invalid KSON value of key %Qv while parsing key-value pair at %v", key, path())
                << TError(ex));
        }
        Consumer_->OnKeyedItem(key);
        Consumer_->OnRaw(value, EKsonType::Node);

        Input_.PopLimit(LimitStack_.back());
        LimitStack_.pop_back();
    }

    ////////////////////////////////////////////////////////////////////////////

    void ParseFieldValue(const TProtobufField* field, uint32_t tag, WireFormatLite::WireType wireType)
    {
        switch (wireType) {
            case WireFormatLite::WIRETYPE_VARINT: {
                uint64_t value;
                if (!Input_.ReadVarint64(&value)) {
                    ThrowReadError("varint");
                }
                switch (field->GetType()) {
                    case FieldDescriptor::TYPE_INT32:
                    case FieldDescriptor::TYPE_INT64:
                        ParseScalar([&] { Consumer_->OnInt64Scalar(static_cast<int64_t>(value)); });
                        break;
                    case FieldDescriptor::TYPE_UINT32:
                    case FieldDescriptor::TYPE_UINT64:
                        ParseScalar([&] { Consumer_->OnUint64Scalar(value); });
                        break;
                    case FieldDescriptor::TYPE_SINT32:
                    case FieldDescriptor::TYPE_SINT64:
                        ParseScalar([&] { Consumer_->OnInt64Scalar(ZigZagDecode64(value)); });
                        break;
                    case FieldDescriptor::TYPE_BOOL:
                        ParseScalar([&] { Consumer_->OnBooleanScalar(value != 0); });
                        break;
                    case FieldDescriptor::TYPE_ENUM: {
                        auto number = static_cast<int>(static_cast<uint32_t>(value));
                        auto literal = field->GetEnumType()->FindLiteralByValue(number);
                        if (literal.empty()) {
                            THROW_ERROR_EXCEPTION("Unknown value %v for field %v", number, KPathStack_.GetHumanReadablePath())
                                << TErrorAttribute("kpath", KPathStack_.GetPath())
                                << TErrorAttribute("proto_field", field->GetFullName());
                        }
                        ParseScalar([&] { Consumer_->OnStringScalar(literal); });
                        break;
                    }
                    default:
                        ThrowUnexpectedValue(field, "varint");
                }
                break;
            }

            case WireFormatLite::WIRETYPE_FIXED64: {
                uint64_t value;
                if (!Input_.ReadLittleEndian64(&value)) {
                    ThrowReadError("fixed64");
                }
                switch (field->GetType()) {
                    case FieldDescriptor::TYPE_DOUBLE:
                        ParseScalar([&] { Consumer_->OnDoubleScalar(WireFormatLite::DecodeDouble(value)); });
                        break;
                    case FieldDescriptor::TYPE_FIXED64:
                        ParseScalar([&] { Consumer_->OnUint64Scalar(value); });
                        break;
                    case FieldDescriptor::TYPE_SFIXED64:
                        ParseScalar([&] { Consumer_->OnInt64Scalar(static_cast<int64_t>(value)); });
                        break;
                    default:
                        ThrowUnexpectedValue(field, "fixed64");
                }
                break;
            }

            case WireFormatLite::WIRETYPE_FIXED32: {
                uint32_t value;
                if (!Input_.ReadLittleEndian32(&value)) {
                    ThrowReadError("fixed32");
                }
                switch (field->GetType()) {
                    case FieldDescriptor::TYPE_FLOAT:
                        ParseScalar([&] { Consumer_->OnDoubleScalar(WireFormatLite::DecodeFloat(value)); });
                        break;
                    case FieldDescriptor::TYPE_FIXED32:
                        ParseScalar([&] { Consumer_->OnUint64Scalar(value); });
                        break;
                    case FieldDescriptor::TYPE_SFIXED32:
                        ParseScalar([&] { Consumer_->OnInt64Scalar(static_cast<int32_t>(value)); });
                        break;
                    default:
                        ThrowUnexpectedValue(field, "fixed32");
                }
                break;
            }

            case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
                uint64_t length;
                if (!Input_.ReadVarint64(&length)) {
                    ThrowReadError("varint");
                }
                switch (field->GetType()) {
                    case FieldDescriptor::TYPE_STRING:
                    case FieldDescriptor::TYPE_BYTES:
                        ParseBytesValue(field, length);
                        break;
                    case FieldDescriptor::TYPE_MESSAGE:
                        if (const auto& converter = field->GetMessageType()->GetConverter()) {
                            ParseConvertedMessage(field, *converter, length);
                        } else {
                            BeginNestedMessage(field, length);
                        }
                        break;
                    default:
                        ThrowUnexpectedValue(field, "length-delimited");
                }
                break;
            }

            default:
                THROW_ERROR_EXCEPTION("Unexpected wire type tag %x", tag)
                    << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
    }

    void ParseBytesValue(const TProtobufField* field, uint64_t length)
    {
        CheckFieldLength(length);
        TStringBuf bytes;
        if (!ReadBytes(length, &PooledBuffer_, &bytes)) {
            ThrowReadError("string");
        }
        if (const auto& converter = field->GetBytesFieldConverter()) {
            converter->Serializer(Consumer_, bytes);
        } else if (field->IsKsonString()) {
            try {
                ValidateKson(bytes, EKsonType::Node);
            } catch (const std::exception& ex) {
                THROW_ERROR_EXCEPTION("Invalid KSON value of field %v", KPathStack_.GetHumanReadablePath())
                    << TErrorAttribute("kpath", KPathStack_.GetPath())
                    << TErrorAttribute("proto_field", field->GetFullName())
                    << TError(ex);
            }
            Consumer_->OnRaw(bytes, EKsonType::Node);
        } else {
            Consumer_->OnStringScalar(bytes);
        }
        KPathStack_.Pop();
    }

    void ParseConvertedMessage(const TProtobufField* field, const TProtobufMessageConverter& converter, uint64_t length)
    {
        const auto* descriptor = field->GetMessageType()->GetUnderlying();
        const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
        ZR_VERIFY(prototype);
        std::unique_ptr<google::protobuf::Message> message(prototype->New());

        CheckFieldLength(length);
        TStringBuf bytes;
        if (!ReadBytes(length, &PooledBuffer_, &bytes)) {
            ThrowReadError("string");
        }
        // Partial parsing and the explicit check keep the library from logging.
        if (!message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !message->IsInitialized()) {
            THROW_ERROR_EXCEPTION("Error parsing message %Qv of field %v",
                field->GetMessageType()->GetFullName(),
                KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath())
                << TErrorAttribute("proto_field", field->GetFullName());
        }
        converter.Serializer(Consumer_, message.get());
        KPathStack_.Pop();
    }

    void BeginNestedMessage(const TProtobufField* field, uint64_t length)
    {
        CheckFieldLength(length);
        LimitStack_.push_back(Input_.PushLimit(static_cast<int>(length)));
        TypeStack_.emplace_back(field->GetMessageType());
        if (!IsKsonMapEntry()) {
            OnBeginMap();
        }
    }
};

} // namespace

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

const TProtobufMessageType* ReflectProtobufMessageType(const Descriptor* descriptor)
{
    return TProtobufTypeRegistry::Get()->ReflectMessageType(descriptor);
}

void ParseProtobuf(
    IKsonConsumer* consumer,
    google::protobuf::io::ZeroCopyInputStream* input,
    const TProtobufMessageType* rootType,
    const TProtobufParserOptions& options)
{
    TProtobufParser parser(consumer, input, rootType, options);
    parser.Parse();
}

void AddProtobufConverterRegisterAction(TProtobufTypeRegistry::TRegisterAction action)
{
    TProtobufTypeRegistry::Get()->AddRegisterAction(std::move(action));
}

void RegisterCustomProtobufConverter(const Descriptor* descriptor, const TProtobufMessageConverter& converter)
{
    TProtobufTypeRegistry::Get()->RegisterMessageTypeConverter(descriptor, converter);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
