/*
 * Converts a stream of KSON events into a protobuf message, guided by the reflected message type.
 * A key handler finds the field and pushes it on the field and path stacks; the value's handler
 * checks it against the top field, writes it and pops both. Values that need other treatment (KSON
 * strings, attributes, unknown keys, fields with converters) are routed whole to a side consumer,
 * and a callback then writes the collected result into the body. The end of the top map triggers
 * Finish, which sizes the nested messages and fills the output stream.
 */
#include "protobuf_interop.h"
#include "protobuf_interop_detail.h"
#include "protobuf_interop_unknown_fields.h"

#include "forwarding_consumer.h"
#include "null_consumer.h"
#include "writer.h"

#include <zr/zr/core/kpath/helpers.h>
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/tree_builder.h>
#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/kson_string/varint.h>

#include <util/stream/str.h>
#include <util/string/cast.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstring>
#include <string>
#include <utility>

namespace NZR::NKson {

using namespace NDetail;

using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedOutputStream;

namespace {

////////////////////////////////////////////////////////////////////////////////

// Turns the events of one KSON map into the wire bytes of one message. Every byte goes
// first into one body buffer, in event order, with the tag of each nested message but not
// its length; the writer records where each nested message begins and ends. When the top
// map ends, one pass computes every nested length and a second copies the body to the
// output with each length inserted after its message's tag: nothing is serialized twice
// and nothing reaches the output unless the whole map converted.
class TProtobufWriter
    : public TProtobufTranscoderBase
    , public TForwardingKsonConsumer
{
public:
    // Members are built in declaration order, and each output, writer and checker refers to the
    // one declared before it. The forwarding writer keeps a reference to the resolver, so it is
    // given the one in Options_, the member copy, which lives as long as this object. An empty
    // resolver is therefore fatal at construction, even if no unknown key ever comes.
    TProtobufWriter(
        google::protobuf::io::ZeroCopyOutputStream* outputStream,
        const TProtobufMessageType* rootType,
        const TProtobufWriterOptions& options)
        : OutputStream_(outputStream)
        , RootType_(rootType)
        , Options_(options)
        , BodyOutputStream_(&BodyString_)
        , BodyCodedStream_(&BodyOutputStream_)
        , AttributeValueOutput_(AttributeValue_)
        , AttributeValueWriter_(&AttributeValueOutput_, EKsonType::Node, /*enableRaw*/ true)
        , CheckedAttributeValueWriter_(&AttributeValueWriter_)
        , KsonStringValueOutput_(KsonStringValue_)
        , KsonStringValueWriter_(&KsonStringValueOutput_, EKsonType::Node, /*enableRaw*/ true)
        , CheckedKsonStringValueWriter_(&KsonStringValueWriter_)
        , UnknownKsonFieldValueOutput_(UnknownKsonFieldValue_)
        , UnknownKsonFieldValueWriter_(&UnknownKsonFieldValueOutput_, EKsonType::Node, /*enableRaw*/ true)
        , CheckedUnknownKsonFieldValueWriter_(&UnknownKsonFieldValueWriter_)
        , ForwardingUnknownKsonFieldValueWriter_(UnknownKsonFieldValueWriter_, Options_.UnknownKsonFieldModeResolver)
        , TreeBuilder_(NKTree::CreateBuilderFromFactory(NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false)))
    { }

protected:
    void OnMyStringScalar(TStringBuf value) override
    {
        // The generic part, checks, tag and stack pops, is in WriteScalar; the lambda only writes
        // the payload. Converted bytes fields also come through here once their parser has run.
        WriteScalar([&](const TProtobufField* field) {
            switch (field->GetType()) {
                case FieldDescriptor::TYPE_STRING:
                case FieldDescriptor::TYPE_BYTES:
                    WriteLengthDelimited(value);
                    break;
                case FieldDescriptor::TYPE_ENUM: {
                    auto number = field->GetEnumType()->FindValueByLiteral(value);
                    if (!number) {
                        THROW_ERROR_EXCEPTION("Field %v cannot have value %Qv", KPathStack_.GetPath(), value)
                            << TErrorAttribute("kpath", KPathStack_.GetPath())
                            << TErrorAttribute("proto_type", field->GetEnumType()->GetFullName());
                    }
                    // Enum numbers may be negative, and protobuf encodes those sign-extended to 64
                    // bits, so -1 takes ten bytes.
                    BodyCodedStream_.WriteVarint32SignExtended(*number);
                    break;
                }
                default:
                    ThrowCannotParse(field, "\"string\"", KPathStack_.GetPath());
            }
        });
    }

    void OnMyInt64Scalar(int64_t value) override
    {
        OnIntegerScalar(value);
    }

    void OnMyUint64Scalar(uint64_t value) override
    {
        OnIntegerScalar(value);
    }

    void OnMyDoubleScalar(double value) override
    {
        WriteScalar([&](const TProtobufField* field) {
            switch (field->GetType()) {
                case FieldDescriptor::TYPE_DOUBLE:
                    BodyCodedStream_.WriteLittleEndian64(WireFormatLite::EncodeDouble(value));
                    break;
                case FieldDescriptor::TYPE_FLOAT:
                    BodyCodedStream_.WriteLittleEndian32(WireFormatLite::EncodeFloat(static_cast<float>(value)));
                    break;
                default:
                    ThrowCannotParse(field, "\"double\"", KPathStack_.GetPath());
            }
        });
    }

    void OnMyBooleanScalar(bool value) override
    {
        WriteScalar([&](const TProtobufField* field) {
            // Only a boolean scalar fills a bool field: WriteIntegerScalar has no case for this
            // type, so an integer 0 or 1 is refused there.
            if (field->GetType() != FieldDescriptor::TYPE_BOOL) {
                ThrowCannotParse(field, "\"boolean\"", KPathStack_.GetPath());
            }
            BodyCodedStream_.WriteVarint32(value ? 1 : 0);
        });
    }

    void OnMyEntity() override
    {
        // An entity stands for absence: the field, list item or map value is left out,
        // though its key already counted.
        if (FieldStack_.empty()) {
            // An entity at the top level writes nothing, and Finish does not run for it.
            return;
        }
        FieldStack_.pop_back();
        KPathStack_.Pop();
    }

    void OnMyBeginList() override
    {
        ValidateNotRoot();
        auto& fieldEntry = FieldStack_.back();
        if (fieldEntry.Field->IsKsonMap()) {
            // The list form spells out each entry as a message with its own key and value fields.
            // The flag makes the map handlers treat those items as ordinary messages, and
            // OnMyListItem copies it into every item's entry.
            fieldEntry.IsKsonMapFromList = true;
            return;
        }
        ValidateRepeated();
    }

    void OnMyListItem() override
    {
        ZR_ASSERT(!TypeStack_.empty());
        auto& fieldEntry = FieldStack_.back();
        int index = fieldEntry.NextListIndex++;
        // The copy is taken before the push, because growing the vector may move its elements and
        // leave fieldEntry dangling. The item gets an entry of its own so that its value's handler
        // can pop it while the list's entry, with the running index, stays below.
        auto itemEntry = fieldEntry;
        itemEntry.IsListItem = true;
        FieldStack_.push_back(itemEntry);
        KPathStack_.Push(index);
        // A repeated field with a converter was passed over when its key came; each item is
        // converted from here.
        TryWriteCustomlyConvertableType();
    }

    void OnMyEndList() override
    {
        ZR_ASSERT(!TypeStack_.empty());
        FieldStack_.pop_back();
        KPathStack_.Pop();
    }

    void OnMyBeginMap() override
    {
        if (TypeStack_.empty()) {
            // An empty type stack marks the top-level map. Its field entry is null and no path
            // token is pushed, so from here on the field stack is one entry deeper than the path
            // stack.
            TypeStack_.emplace_back(RootType_);
            FieldStack_.emplace_back(nullptr);
            return;
        }

        const auto& fieldEntry = FieldStack_.back();
        const auto* field = fieldEntry.Field;
        ZR_ASSERT(field);
        TypeStack_.emplace_back(field->GetMessageType());

        if (field->IsKsonMap() && !fieldEntry.IsKsonMapFromList) {
            // The keys are the map's entries; each writes its own entry message.
            return;
        }
        if (field->GetType() != FieldDescriptor::TYPE_MESSAGE) {
            THROW_ERROR_EXCEPTION("Field %v cannot be parsed from \"map\" values", KPathStack_.GetPath())
                << TErrorAttribute("kpath", KPathStack_.GetPath())
                << TErrorAttribute("proto_field", field->GetFullName());
        }
        // A repeated message field takes a map only as a list item; given directly, the map is
        // refused here.
        ValidateNotRepeated();
        // The tag comes first because the nested range must start right after it: that offset is
        // where Finish inserts the length.
        WriteTag();
        BeginNestedMessage();
    }

    void OnMyKeyedItem(TStringBuf key) override
    {
        const auto& fieldEntry = FieldStack_.back();
        if (fieldEntry.Field && fieldEntry.Field->IsKsonMap() && !fieldEntry.IsKsonMapFromList) {
            OnMyKeyedItemKsonMap(fieldEntry.Field, key);
            return;
        }
        ZR_ASSERT(!TypeStack_.empty());
        // The keys of an attribute dictionary are data, not field names, so they skip the field
        // lookup and the unknown-key modes.
        if (TypeStack_.back().Type->IsAttributeDictionary()) {
            OnMyKeyedItemAttributeDictionary(key);
        } else {
            OnMyKeyedItemRegular(key);
        }
    }

    void OnMyEndMap() override
    {
        auto& typeEntry = TypeStack_.back();
        const auto& fieldEntry = FieldStack_.back();

        if (fieldEntry.Field && fieldEntry.Field->IsKsonMap() && !fieldEntry.IsKsonMapFromList) {
            // An entry message is closed by the next key or by the end of the map. The last entry
            // is thus still open here, while an empty map has opened none.
            if (typeEntry.KeyedItemCount > 0) {
                EndNestedMessage();
            }
            TypeStack_.pop_back();
            FieldStack_.pop_back();
            KPathStack_.Pop();
            return;
        }

        // Sorting brings equal numbers together for the duplicate check. It is needed because two
        // keys that name the same field would otherwise both be written.
        SortFields(&typeEntry.NonRequiredFieldNumbers);
        ValidateNoFieldDuplicates(typeEntry.Type, typeEntry.NonRequiredFieldNumbers);
        SortFields(&typeEntry.RequiredFieldNumbers);
        ValidateNoFieldDuplicates(typeEntry.Type, typeEntry.RequiredFieldNumbers);
        if (!Options_.SkipRequiredFields) {
            ValidateRequiredFieldsPresent(typeEntry.Type, typeEntry.RequiredFieldNumbers);
        }

        // This ends the life of typeEntry, so all checks on it have to come before.
        TypeStack_.pop_back();
        if (TypeStack_.empty()) {
            Finish();
            return;
        }

        // The matching BeginNestedMessage was made in OnMyBeginMap, after its tag was written.
        EndNestedMessage();
        FieldStack_.pop_back();
        KPathStack_.Pop();
    }

    void OnMyBeginAttributes() override
    {
        ThrowAttributesNotSupported();
    }

    void OnMyEndAttributes() override
    {
        ThrowAttributesNotSupported();
    }

private:
    // One entry per open map, the top-level one included. It collects what can be judged only when
    // the map ends: duplicates and missing required fields.
    struct TTypeEntry
    {
        explicit TTypeEntry(const TProtobufMessageType* type)
            : Type(type)
        { }

        const TProtobufMessageType* Type;
        // Required numbers are kept apart so that the presence check looks at nothing else; each
        // list is checked for duplicates by itself.
        TFieldNumberList RequiredFieldNumbers;
        TFieldNumberList NonRequiredFieldNumbers;
        // Keys that named a field; for a kson_map given as a map, the entries begun.
        int KeyedItemCount = 0;
    };

    struct TFieldEntry
    {
        explicit TFieldEntry(const TProtobufField* field)
            : Field(field)
        { }

        // Null only for the entry of the top-level message.
        const TProtobufField* Field;
        // Used for the path in error messages; the wire format carries no index.
        int NextListIndex = 0;
        // Set on the copy that stands for an item. It tells the checks that the list is already
        // open, so a repeated field may now take a single value.
        bool IsListItem = false;
        bool IsKsonMapFromList = false;
    };

    // One nested message: its content is the body range [Lo, Hi); ByteSize, computed by
    // Finish, adds the length prefixes of the messages inside it.
    struct TNestedMessageEntry
    {
        int Lo;
        int Hi = -1;
        // Stays -1 until Finish closes the record, and is 64-bit so that a sum over the limit can
        // be compared before it is rejected.
        int64_t ByteSize = -1;
    };

    // Neither the stream nor the type is owned; both have to stay alive until the top map has
    // ended.
    google::protobuf::io::ZeroCopyOutputStream* const OutputStream_;
    const TProtobufMessageType* const RootType_;
    const TProtobufWriterOptions Options_;

    std::string BodyString_;
    google::protobuf::io::StringOutputStream BodyOutputStream_;
    CodedOutputStream BodyCodedStream_;

    // The field and path stacks move together: each key of a known field, map entry or list item
    // pushes on both, and the end of its value pops both. A handler that returns without popping
    // must have left that to a later event or a callback.
    std::vector<TTypeEntry> TypeStack_;
    // Indexes into NestedMessages_ of the messages still open, innermost last. The records
    // themselves stay in order of their starts, which Finish relies on, so they cannot serve as
    // the stack.
    std::vector<int> NestedMessageIndexes_;
    std::vector<TFieldEntry> FieldStack_;
    std::vector<TNestedMessageEntry> NestedMessages_;

    // The binary KSON writers copy raw pieces unchanged; what reaches them passes a check
    // of such pieces first.
    TString AttributeKey_;
    // The output appends to this string, so it is cleared before each value and read only after
    // the writer's Flush. One buffer is enough, since a forwarded value ends before the next key
    // comes.
    TString AttributeValue_;
    TStringOutput AttributeValueOutput_;
    TBufferedBinaryKsonWriter AttributeValueWriter_;
    TRawCheckingKsonConsumer CheckedAttributeValueWriter_;

    TString KsonStringValue_;
    TStringOutput KsonStringValueOutput_;
    TBufferedBinaryKsonWriter KsonStringValueWriter_;
    TRawCheckingKsonConsumer CheckedKsonStringValueWriter_;

    // Scratch strings for converters, kept as members so that their capacity can be reused from
    // one value to the next.
    std::string SerializedMessage_;
    TString SerializedBytesField_;

    TString UnknownKsonFieldKey_;
    TString UnknownKsonFieldValue_;
    TStringOutput UnknownKsonFieldValueOutput_;
    TBufferedBinaryKsonWriter UnknownKsonFieldValueWriter_;
    TRawCheckingKsonConsumer CheckedUnknownKsonFieldValueWriter_;
    TForwardingUnknownKsonFieldValueWriter ForwardingUnknownKsonFieldValueWriter_;

    // One builder serves all converted fields: their values are routed into it whole, so one tree
    // ends before another begins.
    std::unique_ptr<NKTree::ITreeBuilder> TreeBuilder_;

    // The block of the output being filled by Finish.
    char* OutputBuffer_ = nullptr;
    // Bytes still free in the current block. Zero makes WriteRaw ask the stream for a new one.
    int OutputBufferSize_ = 0;

    ////////////////////////////////////////////////////////////////////////////

    void OnMyKeyedItemRegular(TStringBuf key)
    {
        auto& typeEntry = TypeStack_.back();
        const auto* field = typeEntry.Type->FindFieldByName(key);
        if (!field) {
            OnUnknownKey(key);
            return;
        }

        // The key counts before its value is seen, so a value that turns out to be an entity still
        // takes part in the duplicate and presence checks.
        ++typeEntry.KeyedItemCount;
        if (field->IsRequired()) {
            typeEntry.RequiredFieldNumbers.push_back(field->GetNumber());
        } else {
            typeEntry.NonRequiredFieldNumbers.push_back(field->GetNumber());
        }
        FieldStack_.emplace_back(field);
        // The path shows the field's own KSON name, which need not be the spelling of the key that
        // found it.
        KPathStack_.Push(field->GetKsonNameString());

        if (field->IsKsonString()) {
            // The whole value, attributes included, becomes the field's bytes.
            KsonStringValue_.clear();
            // Since the value bypasses the OnMy handlers, an entity here is stored as KSON text of
            // the field and not treated as absence. The callback runs after the value's last
            // event, while the field is still on top of both stacks.
            Forward(&CheckedKsonStringValueWriter_, [this] {
                KsonStringValueWriter_.Flush();
                WriteScalar([&](const TProtobufField* /*field*/) {
                    WriteLengthDelimited(KsonStringValue_);
                });
            });
            return;
        }
        TryWriteCustomlyConvertableType();
    }

    void OnUnknownKey(TStringBuf key)
    {
        // An unknown key is never pushed on KPathStack_, so the resolver gets a joined path and
        // there is nothing to pop afterwards.
        auto path = NKPath::KPathJoin(KPathStack_.GetPath(), key);
        auto mode = Options_.UnknownKsonFieldModeResolver(path);
        switch (mode) {
            case EUnknownKsonFieldsMode::Keep:
                // The key is copied because the callback runs only after the whole value, when the
                // view passed to this event may no longer be valid.
                UnknownKsonFieldKey_ = TString(key);
                UnknownKsonFieldValue_.clear();
                Forward(&CheckedUnknownKsonFieldValueWriter_, [this] {
                    UnknownKsonFieldValueWriter_.Flush();
                    WriteUnknownKsonField();
                });
                break;
            case EUnknownKsonFieldsMode::Forward: {
                auto& stack = ForwardingUnknownKsonFieldValueWriter_.MutableKPathStack();
                // The nested writer tracks positions on its own stack, which must start at this
                // key: the enclosing path plus the key. The mode left by a previous value is reset
                // too.
                stack = KPathStack_;
                stack.Push(TString(key));
                ForwardingUnknownKsonFieldValueWriter_.ResetMode();
                UnknownKsonFieldKey_ = TString(key);
                UnknownKsonFieldValue_.clear();
                Forward(&ForwardingUnknownKsonFieldValueWriter_, [this] {
                    ForwardingUnknownKsonFieldValueWriter_.Flush();
                    WriteUnknownKsonField();
                });
                break;
            }
            case EUnknownKsonFieldsMode::Skip:
                Forward(GetNullKsonConsumer());
                break;
            default: {
                const auto* type = TypeStack_.back().Type;
                // Under a failing mode a name the message type has reserved is still accepted, and
                // its value is dropped.
                if (type->IsReservedFieldName(key)) {
                    Forward(GetNullKsonConsumer());
                    break;
                }
                THROW_ERROR_EXCEPTION("Unknown field %Qv at %v", key, KPathStack_.GetHumanReadablePath())
                    << TErrorAttribute("kpath", KPathStack_.GetPath())
                    << TErrorAttribute("proto_type", type->GetFullName());
            }
        }
    }

    void WriteUnknownKsonField()
    {
        // Room for the tag alone; the pair checks its own size. Three varint bytes carry 21 bits,
        // three of which are the wire type, which is enough for field numbers up to 262143.
        EnsureBodyRoom(3);
        BodyCodedStream_.WriteTag(WireFormatLite::MakeTag(UnknownKsonFieldNumber, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        WriteKeyValuePair(UnknownKsonFieldKey_, UnknownKsonFieldValue_);
    }

    void OnMyKeyedItemKsonMap(const TProtobufField* field, TStringBuf key)
    {
        auto& typeEntry = TypeStack_.back();
        // No event marks the end of an entry's value, so the next key closes the entry before it.
        if (typeEntry.KeyedItemCount > 0) {
            EndNestedMessage();
        }
        ++typeEntry.KeyedItemCount;

        // On the wire a map is a repeated message, one record per entry with the key as one field
        // and the value as another. This tag is the map field's; the key's own tag follows inside
        // the entry.
        WriteTag();
        BeginNestedMessage();

        const auto* keyField = field->GetKsonMapKeyField();
        WriteTag(keyField);
        auto keyType = keyField->GetType();
        switch (keyType) {
            case FieldDescriptor::TYPE_STRING:
            case FieldDescriptor::TYPE_BYTES:
                WriteLengthDelimited(key);
                break;
            case FieldDescriptor::TYPE_INT32:
            case FieldDescriptor::TYPE_INT64:
            case FieldDescriptor::TYPE_SINT32:
            case FieldDescriptor::TYPE_SINT64:
            case FieldDescriptor::TYPE_SFIXED32:
            case FieldDescriptor::TYPE_SFIXED64: {
                int64_t value;
                // Keys arrive as text, so numbers are parsed at full width first and narrowed
                // later. For an int32 key "3000000000" parses here and is then refused by
                // CheckedCastField.
                if (!TryFromString<int64_t>(key, value)) {
                    THROW_ERROR_EXCEPTION("Cannot parse a signed integral key of map %v from %Qv", KPathStack_.GetPath(), key)
                        << TErrorAttribute("kpath", KPathStack_.GetPath())
                        << TErrorAttribute("proto_field", field->GetFullName());
                }
                WriteIntegerScalar(keyField, value);
                break;
            }
            default: {
                // The reflection admits no other key types.
                uint64_t value;
                if (!TryFromString<uint64_t>(key, value)) {
                    THROW_ERROR_EXCEPTION("Cannot parse an unsigned integral key of map %v from %Qv", KPathStack_.GetPath(), key)
                        << TErrorAttribute("kpath", KPathStack_.GetPath())
                        << TErrorAttribute("proto_field", field->GetFullName());
                }
                WriteIntegerScalar(keyField, value);
                break;
            }
        }

        // The value's handler writes its tag from this entry and pops it, which brings the map
        // field back on top for the next key. An entity value leaves an entry that holds only its
        // key.
        FieldStack_.emplace_back(field->GetKsonMapValueField());
        KPathStack_.Push(TString(key));
        TryWriteCustomlyConvertableType();
    }

    void OnMyKeyedItemAttributeDictionary(TStringBuf key)
    {
        AttributeKey_ = TString(key);
        AttributeValue_.clear();
        Forward(&CheckedAttributeValueWriter_, [this] {
            AttributeValueWriter_.Flush();
            // Field 1 with a length-delimited type has the tag (1 << 3) | 2 = 10, a single byte.
            EnsureBodyRoom(1);
            BodyCodedStream_.WriteTag(WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
            WriteKeyValuePair(AttributeKey_, AttributeValue_);
        });
    }

    ////////////////////////////////////////////////////////////////////////////

    template <class TBody>
    void WriteScalar(const TBody& body)
    {
        ValidateNotRoot();
        ValidateNotRepeated();
        // The tag is written before the payload is checked. If the payload throws, a stray tag
        // stays in the body, but the body reaches the output only from Finish, so a writer that
        // has thrown must not be fed further events.
        WriteTag();
        body(FieldStack_.back().Field);
        FieldStack_.pop_back();
        KPathStack_.Pop();
    }

    template <class T>
    void OnIntegerScalar(T value)
    {
        WriteScalar([&](const TProtobufField* field) {
            WriteIntegerScalar(field, value);
        });
    }

    template <class T>
    void WriteIntegerScalar(const TProtobufField* field, T value)
    {
        switch (field->GetType()) {
            case FieldDescriptor::TYPE_DOUBLE:
                // Floating-point targets are not range-checked: an integer beyond 2^53 may be
                // rounded to the nearest double instead of being refused.
                BodyCodedStream_.WriteLittleEndian64(WireFormatLite::EncodeDouble(static_cast<double>(value)));
                break;
            case FieldDescriptor::TYPE_FLOAT:
                BodyCodedStream_.WriteLittleEndian32(WireFormatLite::EncodeFloat(static_cast<float>(static_cast<double>(value))));
                break;
            case FieldDescriptor::TYPE_INT64:
                BodyCodedStream_.WriteVarint64(static_cast<uint64_t>(CheckedCastField<int64_t>(value, "i64", field)));
                break;
            case FieldDescriptor::TYPE_UINT64:
                BodyCodedStream_.WriteVarint64(CheckedCastField<uint64_t>(value, "ui64", field));
                break;
            case FieldDescriptor::TYPE_INT32:
                // Negative int32 values are widened to 64 bits as protobuf requires, which lets a
                // reader that declares the field as int64 see the same number.
                BodyCodedStream_.WriteVarint32SignExtended(CheckedCastField<int32_t>(value, "i32", field));
                break;
            case FieldDescriptor::TYPE_FIXED64:
                BodyCodedStream_.WriteLittleEndian64(CheckedCastField<uint64_t>(value, "ui64", field));
                break;
            case FieldDescriptor::TYPE_FIXED32:
                BodyCodedStream_.WriteLittleEndian32(CheckedCastField<uint32_t>(value, "ui32", field));
                break;
            case FieldDescriptor::TYPE_UINT32:
                BodyCodedStream_.WriteVarint32(CheckedCastField<uint32_t>(value, "ui32", field));
                break;
            case FieldDescriptor::TYPE_ENUM: {
                auto number = CheckedCastField<int32_t>(value, "i32", field);
                // A number without a literal in the enum type is refused, just as an unknown
                // literal is in OnMyStringScalar.
                if (field->GetEnumType()->FindLiteralByValue(number).empty()) {
                    THROW_ERROR_EXCEPTION("Unknown value %v for field %v", number, KPathStack_.GetHumanReadablePath())
                        << TErrorAttribute("kpath", KPathStack_.GetPath())
                        << TErrorAttribute("proto_field", field->GetFullName());
                }
                BodyCodedStream_.WriteVarint32SignExtended(number);
                break;
            }
            case FieldDescriptor::TYPE_SFIXED32:
                BodyCodedStream_.WriteLittleEndian32(static_cast<uint32_t>(CheckedCastField<int32_t>(value, "i32", field)));
                break;
            case FieldDescriptor::TYPE_SFIXED64:
                BodyCodedStream_.WriteLittleEndian64(static_cast<uint64_t>(CheckedCastField<int64_t>(value, "i64", field)));
                break;
            case FieldDescriptor::TYPE_SINT32:
                // ZigZag maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negatives stay short. For a
                // value in the 32-bit range the 64-bit form gives the same number as the 32-bit
                // one.
                BodyCodedStream_.WriteVarint64(ZigZagEncode64(CheckedCastField<int32_t>(value, "i32", field)));
                break;
            case FieldDescriptor::TYPE_SINT64:
                BodyCodedStream_.WriteVarint64(ZigZagEncode64(CheckedCastField<int64_t>(value, "i64", field)));
                break;
            default:
                ThrowCannotParse(field, "integer", KPathStack_.GetHumanReadablePath());
        }
    }

    template <class TTarget, class TSource>
    TTarget CheckedCastField(TSource value, TStringBuf targetName, const TProtobufField* field)
    {
        // std::in_range compares by mathematical value whatever the signedness. So -1 does not fit
        // ui64, and 3000000000 fits ui32 but not i32; an ordinary comparison would first convert
        // -1 to a huge unsigned number.
        if (!std::in_range<TTarget>(value)) {
            THROW_ERROR_EXCEPTION("Value %v of field %v cannot fit into %Qv", value, KPathStack_.GetHumanReadablePath(), targetName)
                << TErrorAttribute("kpath", KPathStack_.GetPath())
                << TErrorAttribute("protobuf_field", field->GetFullName());
        }
        return static_cast<TTarget>(value);
    }

    [[noreturn]] void ThrowCannotParse(const TProtobufField* field, TStringBuf what, const TString& path)
    {
        THROW_ERROR_EXCEPTION("Field %v cannot be parsed from %v values", path, what)
            << TErrorAttribute("kpath", KPathStack_.GetPath())
            << TErrorAttribute("proto_field", field->GetFullName());
    }

    // Called right after a field, item or map value is pushed and before its events come. If a
    // converter applies, the value is routed to the tree builder; otherwise nothing happens and
    // the OnMy handlers receive it.
    void TryWriteCustomlyConvertableType()
    {
        if (FieldStack_.empty()) {
            return;
        }
        const auto& fieldEntry = FieldStack_.back();
        const auto* field = fieldEntry.Field;
        if (!field) {
            return;
        }

        if (const auto& converter = field->GetBytesFieldConverter()) {
            // The items of a list come back here one by one.
            if (field->IsRepeated() && !fieldEntry.IsListItem) {
                return;
            }
            TreeBuilder_->BeginTree();
            // The converter is captured by value, so the callback does not depend on the local
            // reference, which is gone by the time the value ends.
            Forward(TreeBuilder_.get(), [this, converter = *converter] {
                auto node = TreeBuilder_->EndTree();
                SerializedBytesField_.clear();
                converter.Parser(&SerializedBytesField_, node);
                // The parsed bytes go on as if they had come as a string scalar, which checks the
                // field, writes the tag and pops both stacks.
                OnMyStringScalar(SerializedBytesField_);
            });
            return;
        }

        if (field->GetType() == FieldDescriptor::TYPE_MESSAGE &&
            field->GetMessageType()->GetConverter() &&
            (!field->IsRepeated() || fieldEntry.IsListItem)) {
            TreeBuilder_->BeginTree();
            Forward(TreeBuilder_.get(), [this, converter = *field->GetMessageType()->GetConverter(), type = field->GetMessageType()] {
                auto node = TreeBuilder_->EndTree();
                // The generated factory knows only message types compiled into the program; for
                // others it returns null, which is fatal here.
                const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type->GetUnderlying());
                ZR_VERIFY(prototype);
                std::unique_ptr<google::protobuf::Message> message(prototype->New());
                converter.Parser(message.get(), node);
                SerializedMessage_.clear();
                // The partial form does not insist on required fields, so a message the converter
                // left incomplete is still written.
                message->SerializePartialToString(&SerializedMessage_);
                // The serialized message already holds all its inner lengths. It is written as
                // plain length-delimited bytes with no nested record, and this callback pops the
                // stacks itself.
                WriteTag();
                WriteLengthDelimited(SerializedMessage_);
                FieldStack_.pop_back();
                KPathStack_.Pop();
            });
        }
    }

    ////////////////////////////////////////////////////////////////////////////

    void ValidateNotRoot()
    {
        if (FieldStack_.empty()) {
            THROW_ERROR_EXCEPTION("Protobuf message can only be parsed from \"map\" values")
                << TErrorAttribute("kpath", KPathStack_.GetPath())
                << TErrorAttribute("protobuf_type", RootType_->GetFullName());
        }
    }

    void ValidateNotRepeated()
    {
        const auto& fieldEntry = FieldStack_.back();
        // The list was already accepted for this field, so its item may be a single value.
        if (fieldEntry.IsListItem) {
            return;
        }
        // Tested before IsRepeated so that a map field gets the error about maps.
        if (fieldEntry.Field->IsKsonMap()) {
            THROW_ERROR_EXCEPTION("Map %v cannot be parsed from scalar values", KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath())
                << TErrorAttribute("protobuf_field", fieldEntry.Field->GetFullName());
        }
        if (fieldEntry.Field->IsRepeated()) {
            THROW_ERROR_EXCEPTION("Field %v is repeated and cannot be parsed from scalar values", KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath())
                << TErrorAttribute("protobuf_field", fieldEntry.Field->GetFullName());
        }
    }

    void ValidateRepeated()
    {
        const auto& fieldEntry = FieldStack_.back();
        // An item's entry names the same repeated field as its list and would pass the test below,
        // so items are turned away first.
        if (fieldEntry.IsListItem) {
            THROW_ERROR_EXCEPTION("Items of list %v cannot be lists themselves", KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
        if (!fieldEntry.Field->IsRepeated()) {
            THROW_ERROR_EXCEPTION("Field %v is not repeated and cannot be parsed from \"list\" values", KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath())
                << TErrorAttribute("protobuf_field", fieldEntry.Field->GetFullName());
        }
    }

    [[noreturn]] void ThrowAttributesNotSupported()
    {
        THROW_ERROR_EXCEPTION("Attributes are not supported")
            << TErrorAttribute("kpath", KPathStack_.GetPath());
    }

    ////////////////////////////////////////////////////////////////////////////

    // Fails when the body would grow beyond what 32-bit offsets and lengths describe.
    void EnsureBodyRoom(uint64_t size)
    {
        // The sum is made in 64 bits, where a large value cannot wrap past the limit. Lengths
        // still to be inserted are not in it; Finish checks the totals that include them.
        auto total = static_cast<uint64_t>(BodyCodedStream_.ByteCount()) + size;
        if (total > static_cast<uint64_t>(MaxProtobufMessageSize)) {
            THROW_ERROR_EXCEPTION("Protobuf message body of %v bytes exceeds the limit of %v bytes",
                total,
                MaxProtobufMessageSize)
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
    }

    // The tag of the field, with the wire type of its declared type: every element of a
    // repeated field is its own record, never a packed run.
    void WriteTag(const TProtobufField* field)
    {
        // The tag and any scalar after it.
        EnsureBodyRoom(16);
        // A tag takes at most 5 bytes and a varint at most 10, so the 16 bytes asked for above
        // cover any scalar. Payloads of variable length make their own check.
        BodyCodedStream_.WriteTag(WireFormatLite::MakeTag(field->GetNumber(), WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field->GetType()))));
    }

    void WriteTag()
    {
        ZR_ASSERT(!FieldStack_.empty());
        WriteTag(FieldStack_.back().Field);
    }

    void WriteLengthDelimited(TStringBuf value)
    {
        // The check comes before the size is cast to int for WriteRaw. A 300-byte value needs 302
        // bytes here, two of them for the length.
        EnsureBodyRoom(CodedOutputStream::VarintSize64(value.size()) + value.size());
        BodyCodedStream_.WriteVarint64(value.size());
        BodyCodedStream_.WriteRaw(value.data(), static_cast<int>(value.size()));
    }

    void BeginNestedMessage()
    {
        // The tag must already be written and nothing of the content yet. ByteCount gives an
        // offset into the final body, whatever the coded stream still buffers.
        NestedMessages_.push_back(TNestedMessageEntry{.Lo = BodyCodedStream_.ByteCount()});
        NestedMessageIndexes_.push_back(static_cast<int>(NestedMessages_.size()) - 1);
    }

    void EndNestedMessage()
    {
        auto& entry = NestedMessages_[NestedMessageIndexes_.back()];
        NestedMessageIndexes_.pop_back();
        ZR_ASSERT(entry.Hi == -1);
        entry.Hi = BodyCodedStream_.ByteCount();
    }

    void WriteKeyValuePair(const TString& key, const TString& value)
    {
        // The trailing 2 stands for the tags of fields 1 and 2, one byte each. A 2-byte key with a
        // 3-byte value gives 1 + 2 + 1 + 3 + 2 = 9. As the length is known in advance, it is
        // written at once and no nested record is needed.
        uint64_t length =
            CodedOutputStream::VarintSize64(key.size()) + key.size() +
            CodedOutputStream::VarintSize64(value.size()) + value.size() + 2;
        EnsureBodyRoom(CodedOutputStream::VarintSize64(length) + length);
        BodyCodedStream_.WriteVarint64(length);
        BodyCodedStream_.WriteTag(WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        BodyCodedStream_.WriteVarint64(key.size());
        BodyCodedStream_.WriteRaw(key.data(), static_cast<int>(key.size()));
        BodyCodedStream_.WriteTag(WireFormatLite::MakeTag(2, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
        BodyCodedStream_.WriteVarint64(value.size());
        BodyCodedStream_.WriteRaw(value.data(), static_cast<int>(value.size()));
    }

    ////////////////////////////////////////////////////////////////////////////

    void Finish()
    {
        ZR_VERIFY(KPathStack_.IsEmpty());
        ZR_VERIFY(!FieldStack_.back().Field);

        // The string stream hands out more space than is used; Trim gives the rest back. Without
        // it BodyString_ would not match the byte count, and the recorded offsets index that
        // string directly.
        BodyCodedStream_.Trim();
        int64_t bodySize = BodyCodedStream_.ByteCount();
        ZR_VERIFY(static_cast<int64_t>(BodyString_.size()) == bodySize);

        // Sizes, innermost first: a message's wire length is its body range plus the
        // length prefixes of the messages inside it. The records are in the order of
        // their starts, so the open ones form a stack.
        std::vector<int64_t> extra(NestedMessages_.size());
        std::vector<int> open;
        int64_t rootExtra = 0;
        auto close = [&] {
            int index = open.back();
            open.pop_back();
            auto& entry = NestedMessages_[index];
            // Take the body 0A 0A 08 05: an int32 inside a message inside another, with ranges [1,
            // 4) and [2, 4). The inner size is 2 and its prefix 1 byte, so the outer size is 3 + 1
            // = 4, and the whole output is 4 + 2 = 6 bytes.
            entry.ByteSize = (entry.Hi - entry.Lo) + extra[index];
            if (entry.ByteSize > MaxProtobufMessageSize) {
                ThrowMessageTooLarge(entry.ByteSize);
            }
            // The parent has to count this message's own prefix as well as all prefixes deeper
            // inside, none of which are in the body range.
            auto added = extra[index] + CodedOutputStream::VarintSize64(entry.ByteSize);
            (open.empty() ? rootExtra : extra[open.back()]) += added;
        };
        for (int index = 0; index < static_cast<int>(NestedMessages_.size()); ++index) {
            // The comparison is strict because an empty last child starts exactly where its parent
            // ends, as with ranges [2, 3) and [3, 3). A following sibling lies at least one tag
            // byte beyond Hi, so the two cases cannot be confused.
            while (!open.empty() && NestedMessages_[index].Lo > NestedMessages_[open.back()].Hi) {
                close();
            }
            open.push_back(index);
        }
        while (!open.empty()) {
            close();
        }
        // The last size check. Every limit has been tested before the first byte goes out, so from
        // here on only the stream itself can fail.
        if (bodySize + rootExtra > MaxProtobufMessageSize) {
            ThrowMessageTooLarge(bodySize + rootExtra);
        }

        // The body with each nested message's length inserted where its content begins.
        int64_t position = 0;
        // Start order is also the order of insertion. The body 0A 0A 08 05 is copied as 0A, length
        // 4, 0A, length 2, 08 05.
        for (const auto& entry : NestedMessages_) {
            WriteRaw(BodyString_.data() + position, entry.Lo - position);
            char varint[10];
            auto* end = CodedOutputStream::WriteVarint64ToArray(entry.ByteSize, reinterpret_cast<uint8_t*>(varint));
            WriteRaw(varint, reinterpret_cast<char*>(end) - varint);
            position = entry.Lo;
        }
        WriteRaw(BodyString_.data() + position, bodySize - position);
        // The unused tail of the last block is handed back; otherwise the stream would count those
        // bytes as written.
        if (OutputBufferSize_ > 0) {
            OutputStream_->BackUp(OutputBufferSize_);
            OutputBufferSize_ = 0;
        }
    }

    [[noreturn]] void ThrowMessageTooLarge(int64_t size)
    {
        THROW_ERROR_EXCEPTION("Protobuf message of %v bytes exceeds the limit of %v bytes", size, MaxProtobufMessageSize);
    }

    void WriteRaw(const char* data, int64_t size)
    {
        // With size 0 no block is requested, so an empty message never touches the stream. A piece
        // larger than the current block is spread over as many as it needs.
        while (size > 0) {
            if (OutputBufferSize_ == 0) {
                void* buffer;
                if (!OutputStream_->Next(&buffer, &OutputBufferSize_)) {
                    // What a failed Next leaves in the size is not to be relied on, so it is
                    // cleared to keep the buffer state consistent.
                    OutputBufferSize_ = 0;
                    THROW_ERROR_EXCEPTION("Error writing to output stream");
                }
                OutputBuffer_ = static_cast<char*>(buffer);
                // A stream may return an empty block, so the size is tested again before anything
                // is copied.
                continue;
            }
            auto chunk = std::min<int64_t>(size, OutputBufferSize_);
            std::memcpy(OutputBuffer_, data, chunk);
            OutputBuffer_ += chunk;
            OutputBufferSize_ -= chunk;
            data += chunk;
            size -= chunk;
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace

std::unique_ptr<IKsonConsumer> CreateProtobufWriter(
    google::protobuf::io::ZeroCopyOutputStream* output,
    const TProtobufMessageType* rootType,
    const TProtobufWriterOptions& options)
{
    // The options are copied, while the stream and type are held by pointer. Finish does not reset
    // the body or the stacks, so each top-level map needs a writer of its own.
    return std::make_unique<TProtobufWriter>(output, rootType, options);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
