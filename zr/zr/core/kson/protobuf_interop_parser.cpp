/*
 * Turns the wire bytes of a protobuf message into one KSON map, sending events to the consumer as
 * fields are read. A loop in Parse looks at the message on top of the type stack and lets the
 * reader for its kind take the next field; a nested message is only pushed, and the following turn
 * reads it. Values leave through the consumer, while the path stack follows the position for error
 * texts. Each path segment pushed for a key or list item is popped once its value is complete, and
 * each input limit pushed is popped in reverse order. An error may come after part of the events
 * were sent.
 */
#include "protobuf_interop.h"
#include "protobuf_interop_detail.h"
#include "protobuf_interop_unknown_fields.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/kson_string/varint.h>

#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

namespace NZR::NKson {

using namespace NDetail;

using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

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
    // The consumer, the input and the root type are kept as bare pointers and must outlive the
    // parser; the options are copied.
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

    // Runs once per parser: it expects empty stacks, and an exception leaves them as they were at
    // that moment. The reader of a message answers true while there may be more to read and false
    // once it has met tag 0, which leads to the closing steps below.
    void Parse()
    {
        TypeStack_.emplace_back(RootType_);
        // Sent straight to the consumer, as the root map has no path segment; its end is sent the
        // same way after the loop.
        Consumer_->OnBeginMap();

        while (true) {
            // Looked up anew on each turn, because the previous step may have pushed a nested
            // message or popped a finished one.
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

            // Must come right after the reader met tag 0 and before the limit is popped, since it
            // asks the input how that last tag read ended and how much of the current limit is
            // left.
            CheckEndOfMessage("message");

            // Taken only now, after the reader has returned: a reference from before it could
            // dangle, because pushing a nested message may move the stack's elements.
            auto& entry = TypeStack_.back();
            // A list or map is closed only when something else follows it, so the last one of a
            // message is still open here and must end before the message's own map does.
            CloseRepeated(&entry);
            // Field numbers were collected in the order of the input, which may be any order, so
            // they are sorted before they go to the checks.
            SortFields(&entry.OptionalFieldNumbers);
            ValidateNoFieldDuplicates(entry.MessageType, entry.OptionalFieldNumbers);
            SortFields(&entry.RequiredFieldNumbers);
            ValidateNoFieldDuplicates(entry.MessageType, entry.RequiredFieldNumbers);
            // Asked before the pop below, because the answer depends on this entry still being on
            // top with its parent beneath it.
            bool isKsonMapEntry = IsKsonMapEntry();
            if (!Options_.SkipRequiredFields && !isKsonMapEntry) {
                ValidateRequiredFieldsPresent(entry.MessageType, entry.RequiredFieldNumbers);
            }

            // The root has no limit to pop and no enclosing message to return to.
            if (TypeStack_.size() == 1) {
                break;
            }

            if (!isKsonMapEntry) {
                // Ends the nested map and pops the key or list index under which the message
                // stood.
                OnEndMap();
            } else if (entry.RequiredFieldNumbers.size() != 2) {
                // ParseMapEntry lets through only a key followed by a value, so a size other than
                // 2 means that the entry was empty (0) or had a key without a value (1).
                THROW_ERROR_EXCEPTION("Incomplete entry in protobuf map")
                    << TErrorAttribute("kpath", KPathStack_.GetPath());
            }

            // The entry reference dies here. With the old limit restored, the enclosing message
            // goes on at the byte after the nested one.
            TypeStack_.pop_back();
            Input_.PopLimit(LimitStack_.back());
            LimitStack_.pop_back();
        }

        Consumer_->OnEndMap();
        TypeStack_.pop_back();

        // Whatever was pushed during the parse must have been popped by now; a leftover would mean
        // that some path through the readers is unbalanced.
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
        // Holds one number per occurrence, so a field that was sent twice shows up as a duplicate
        // at the end of the message.
        TFieldNumberList OptionalFieldNumbers;
        // The repeated or kson_map field whose list or map is open.
        const TProtobufField* RepeatedField = nullptr;
        // The index of the last list item announced, or -1 while nothing is open. For a kson_map
        // field it stays 0, as its entries go by key.
        int RepeatedIndex = -1;

        // The previous list or map must be closed first. The index starts at 0 because
        // ParseRegular announces item 0 itself, right after opening the list.
        void BeginRepeated(const TProtobufField* field)
        {
            ZR_ASSERT(!RepeatedField);
            ZR_ASSERT(RepeatedIndex == -1);
            RepeatedField = field;
            RepeatedIndex = 0;
        }

        // Counts up before answering, so the first call gives 1: item 0 was announced when the
        // list was opened.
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
    // Must stay declared before Input_, which is constructed from it: members are initialized in
    // the order of their declaration.
    google::protobuf::io::ZeroCopyInputStream* const InputStream_;
    google::protobuf::io::CodedInputStream Input_;

    // The last element is the message being read. Pushing may move the elements, so no reference
    // into the stack may be used after a nested message begins.
    std::vector<TTypeEntry> TypeStack_;
    // Between two steps of Parse it holds one element less than the type stack, as the root has no
    // limit. While a key-value pair is read it holds one more than that, since such a pair has a
    // limit but no type entry.
    std::vector<int> LimitStack_;

    // Scratch space for a value that spans several input blocks and for the text of a map key; the
    // next such value overwrites it.
    std::vector<char> PooledBuffer_;
    // Key and value have a buffer each because they may come in either order and both must be
    // intact when the pair is sent.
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
        // Answered without touching the input, which could have no byte left: an empty value may
        // be the last thing in a message.
        if (length == 0) {
            // Not a null view: consumers may hand its pointer to memcpy.
            *result = TStringBuf("", 0);
            return true;
        }
        if (!Input_.GetDirectBufferPointer(&data, &size)) {
            return false;
        }
        // The whole value lies in the current block, so nothing is copied; skipping only moves the
        // read position and leaves the block in place.
        if (static_cast<uint64_t>(size) >= length) {
            *result = TStringBuf(static_cast<const char*>(data), length);
            Input_.Skip(static_cast<int>(length));
            return true;
        }

        buffer->clear();
        // Gathers the value block by block. With a length of 10 and blocks of 4 and 8 bytes, the
        // first turn takes 4 and the second min(8, 6) = 6, leaving 2 bytes of the second block
        // unread.
        while (length > 0) {
            if (!Input_.GetDirectBufferPointer(&data, &size)) {
                // The input or the current limit ended before the value did. What was gathered
                // stays in the buffer, and the result is not set.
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
        // The caller learns through lengthRead which of the two reads failed, so that it can name
        // the right one in its error.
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
        // When ReadBytes had to gather blocks, the value is already in the buffer and must not be
        // assigned onto itself. Otherwise it is copied out of the input block; an empty value also
        // comes this way, which clears what an earlier value left behind.
        if (bytes.data() != buffer->data()) {
            buffer->assign(bytes.begin(), bytes.end());
        }
        return true;
    }

    template <class TOnInvalidLength>
    static void CheckLength(uint64_t length, const TOnInvalidLength& onInvalidLength)
    {
        // The input's limits and skips take an int, so 2147483647 passes and 2147483648 does not.
        // The callback has to throw, as the callers narrow the length to int afterwards.
        if (length > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            onInvalidLength(length);
        }
    }

    // A nested message or entry must end within the message or entry around it: the
    // input's limit would cut it short there without a word, and the bytes past that
    // point would be read again as fields of the enclosing message. At the root it must
    // end within the largest message the input can hold: a limit past that is taken as
    // none, so an entry cut by the end of the input would pass for a whole one.
    template <class TOnInvalidLength>
    void CheckNestedLength(uint64_t length, const TOnInvalidLength& onInvalidLength)
    {
        CheckLength(length, onInvalidLength);
        // With 10 bytes left in the enclosing message, a nested length of 10 is accepted and one
        // of 12 is refused.
        int left = Input_.BytesUntilLimit();
        // A negative answer means that no limit is set, which is the case directly under the root.
        // At position 100 the largest length accepted is then 2147483647 - 100 = 2147483547.
        if (left < 0) {
            left = std::numeric_limits<int>::max() - Input_.CurrentPosition();
        }
        if (length > static_cast<uint64_t>(left)) {
            onInvalidLength(length);
        }
    }

    // The reader of a message has met tag 0: the message must end at its limit (or, for
    // the root, at the end of the input), not at a zero or broken tag and not where the
    // input runs out inside a nested message or entry.
    void CheckEndOfMessage(TStringBuf what)
    {
        // The position counts from the start of the whole input, so this bounds the total size,
        // also when a nested message has just ended.
        if (Input_.CurrentPosition() > MaxProtobufMessageSize) {
            THROW_ERROR_EXCEPTION("Protobuf message of %v bytes or more exceeds the limit of %v bytes",
                std::numeric_limits<int>::max(),
                MaxProtobufMessageSize)
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
        // The input remembers whether its last tag read stopped at a proper end; a tag that was
        // itself zero or broken makes this false.
        if (!Input_.ConsumedEntireMessage()) {
            THROW_ERROR_EXCEPTION("Malformed field tag in %v at %v", what, KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
        // A nested message declared as 20 bytes of which 15 arrived gets here with 5 bytes still
        // to go. At the root there is no limit, the answer is negative, and the check passes.
        if (Input_.BytesUntilLimit() > 0) {
            THROW_ERROR_EXCEPTION("Input ended %v bytes before the end of the %v at %v",
                Input_.BytesUntilLimit(),
                what,
                KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath());
        }
    }

    // Tells whether the message on top is a key/value entry of a kson_map field, by looking at the
    // field its parent has open. This works because ParseRegular closes an open map before it goes
    // into another field; otherwise an ordinary nested message would be taken for an entry.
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
        // The event goes out before the key is moved into the path stack, since the move gives up
        // its text.
        Consumer_->OnKeyedItem(key);
        KPathStack_.Push(std::move(key));
    }

    void OnListItem(int index)
    {
        Consumer_->OnListItem();
        KPathStack_.Push(index);
    }

    // Pushes no path segment: the list stands under the key that was pushed just before it.
    void OnBeginList()
    {
        Consumer_->OnBeginList();
    }

    void OnBeginMap()
    {
        Consumer_->OnBeginMap();
    }

    // Pops the key of the list's field. The segments of its items are gone already, each popped
    // with its own value.
    void OnEndList()
    {
        Consumer_->OnEndList();
        KPathStack_.Pop();
    }

    void OnEndMap()
    {
        // The segment popped is the one pushed before the map began: a field name, a map key or a
        // list index.
        Consumer_->OnEndMap();
        KPathStack_.Pop();
    }

    // Does nothing when no list or map is open, so it may be called before any field and at the
    // end of any message.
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
        // The segment is popped after the event, so the path still names the value while the
        // consumer handles it.
        step();
        KPathStack_.Pop();
    }

    template <class TValue>
    void FillPooledStringWithInteger(TValue value)
    {
        // 64 characters are more than any 64-bit integer needs: the longest texts, such as
        // -9223372036854775808, have 20. The result of the conversion therefore needs no error
        // check.
        PooledBuffer_.resize(64);
        auto result = std::to_chars(PooledBuffer_.data(), PooledBuffer_.data() + PooledBuffer_.size(), value);
        // Cut to the digits written, with no terminating zero: -5 leaves two characters. Shrinking
        // does not move the buffer, so the end pointer is still good here.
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

    // For a wire type that is valid in itself but does not fit the declared type of the field.
    [[noreturn]] void ThrowUnexpectedValue(const TProtobufField* field, TStringBuf what)
    {
        THROW_ERROR_EXCEPTION("Unexpected \"%v\" value for field %v", what, KPathStack_.GetHumanReadablePath())
            << TErrorAttribute("kpath", KPathStack_.GetPath())
            << TErrorAttribute("proto_field", field->GetFullName());
    }

    [[noreturn]] void ThrowInvalidFieldLength(uint64_t length)
    {
        THROW_ERROR_EXCEPTION("Invalid length %v for field %v", length, KPathStack_.GetHumanReadablePath())
            << TErrorAttribute("kpath", KPathStack_.GetPath());
    }

    // For values that are read whole at once. A nested message needs CheckNestedLength instead,
    // because its length becomes a limit.
    void CheckFieldLength(uint64_t length)
    {
        CheckLength(length, [&](uint64_t length) { ThrowInvalidFieldLength(length); });
    }

    ////////////////////////////////////////////////////////////////////////////

    bool ParseRegular()
    {
        // Reads one field of an ordinary message, or begins it when it is a nested message. Lists
        // have no mark of their own on the wire: one is opened at its first item and closed when a
        // different field arrives.
        auto tag = Input_.ReadTag();
        if (tag == 0) {
            return false;
        }
        // A tag packs both parts: 18 is wire type 18 & 7 = 2 (length-delimited) and field number
        // 18 >> 3 = 2.
        auto wireType = WireFormatLite::GetTagWireType(tag);
        int number = WireFormatLite::GetTagFieldNumber(tag);

        // This number carries a key that named no field, together with its value. It is tested
        // before the lookup so that it is not treated as an unknown field.
        if (number == UnknownKsonFieldNumber) {
            if (wireType != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
                THROW_ERROR_EXCEPTION("Invalid wire type %v while parsing unknown field at %v",
                    static_cast<int>(wireType),
                    KPathStack_.GetHumanReadablePath())
                    << TErrorAttribute("kpath", KPathStack_.GetPath());
            }
            // The pair's key belongs to the map of this message, so an open list or map has to end
            // first.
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
            // Sends no event and leaves an open list open: items on both sides of a skipped field
            // stay in one list with running indexes.
            SkipUnknownField(number, tag, wireType);
            return true;
        }

        // A singular field always comes this way, since only repeated and kson_map fields are
        // remembered as open.
        if (field != entry.RepeatedField) {
            CloseRepeated(&entry);
            OnKeyedItem(field);
            if (field->IsKsonMap()) {
                // No item is announced for a map: each entry sends its own key in ParseMapEntry.
                entry.BeginRepeated(field);
                OnBeginMap();
            } else if (field->IsRepeated()) {
                entry.BeginRepeated(field);
                OnBeginList();
                // Now two segments are on the path, the field's name and index 0. The value pops
                // the index; closing the list pops the name.
                OnListItem(0);
            }
        } else if (!field->IsKsonMap()) {
            ZR_ASSERT(field->IsRepeated());
            OnListItem(entry.GenerateNextListIndex());
        }

        // Each occurrence is recorded, and the checks wait until the end of the message, when the
        // set of its fields is known.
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
        // Reads past the value without an event. The wire type alone tells how many bytes to pass
        // over, so the field's declared type is not needed.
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
                // Fails when the value would reach past the end of the input or of the current
                // limit.
                if (!Input_.Skip(static_cast<int>(length))) {
                    throw TErrorException() <<= MakeError(TError("Error skipping unknown length-delimited field %v", number));
                }
                break;
            }
            default:
                // Group tags end here too, so they are an error even when unknown fields are to be
                // skipped.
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
        // Recorded before the checks, which rely on the count including this field: a key must be
        // the first and a value the second. A value that comes first sees 1 instead of 2, a second
        // key sees 2 instead of 1, and a second value sees 3.
        entry.RequiredFieldNumbers.push_back(number);

        if (number == 1) {
            if (entry.RequiredFieldNumbers.size() != 1) {
                throw TErrorException() <<= MakeError(TError("Out-of-order protobuf map key"));
            }
            ParseMapKey(entry.MessageType->GetFieldByNumber(1), tag, wireType);
            // The key is copied out of the pooled buffer, because reading the value may overwrite
            // it. The segment pushed here is popped when the value is complete.
            OnKeyedItem(TString(PooledBuffer_.data(), PooledBuffer_.size()));
            return true;
        }

        // Options_.SkipUnknownFields has no say here: an entry may hold nothing but fields 1 and
        // 2.
        if (number != 2) {
            throw TErrorException() <<= MakeError(TError("Unexpected field number %v in protobuf map", number));
        }
        if (entry.RequiredFieldNumbers.size() != 2) {
            throw TErrorException() <<= MakeError(TError("Out-of-order protobuf map value"));
        }
        // The value may be a message, which is then pushed above this entry; the entry reference
        // must not be used after the call.
        ParseFieldValue(entry.MessageType->GetFieldByNumber(2), tag, wireType);
        return true;
    }

    // Leaves the key's text in the pooled buffer.
    void ParseMapKey(const TProtobufField* keyField, uint32_t tag, WireFormatLite::WireType wireType)
    {
        // KSON map keys are text, so integer keys are written in decimal, and the declared type
        // decides how the raw bits are read.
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
                        // A negative int32 is sent extended to 64 bits; the low 32 bits give it
                        // back, so that sixteen hex digits F become -1.
                        FillPooledStringWithInteger(static_cast<int32_t>(static_cast<uint32_t>(value)));
                        break;
                    case FieldDescriptor::TYPE_UINT32:
                        FillPooledStringWithInteger(static_cast<uint32_t>(value));
                        break;
                    case FieldDescriptor::TYPE_SINT32:
                        // Zigzag encoding alternates the signs: 0, 1, 2, 3 stand for 0, -1, 1, -2.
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
                // The bits alone do not tell the sign: eight bytes of 0xFF give the key -1 for a
                // signed type and 18446744073709551615 for an unsigned one.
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
                // Copied even when the key lies in one input block, because the caller takes the
                // text from the pooled buffer.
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
        // Reads the whole message in one call, one key-value pair per field 1, and so never
        // answers true. The pairs become items of the map that was opened when this message began.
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

        // Reads one pair under a limit of its own and sends it only once both halves are present
        // and the value is valid, so a broken pair sends no event.
        uint64_t length;
        if (!Input_.ReadVarint64(&length)) {
            throwVarintError();
        }
        // Checked against the enclosing message before the limit is pushed, for the input would
        // silently shorten a limit that reaches too far.
        CheckNestedLength(length, onInvalidLength);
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
            // Selects the flag of the half at hand, so that one test catches a repeated key as
            // well as a repeated value.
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
            // Set only after the bytes were read. Presence is kept apart from size, so an empty
            // key counts as given.
            has = true;
        }
        // The loop above ended on tag 0, which may also be a broken tag or a truncated input.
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
            // The value is handed on below as raw KSON, so it must be one complete node; otherwise
            // it would spoil the output around it.
            ValidateKson(value, EKsonType::Node);
        } catch (const std::exception& ex) {
            throw TErrorException() <<= MakeError(TError("Invalid KSON value of key %Qv while parsing key-value pair at %v", key, path())
                << TError(ex));
        }
        // Goes to the consumer directly and leaves the path alone: the raw value is complete at
        // once, so nothing is read beneath this key.
        Consumer_->OnKeyedItem(key);
        Consumer_->OnRaw(value, EKsonType::Node);

        // Reached only when the pair was consumed to its end, so the enclosing message goes on
        // right behind it.
        Input_.PopLimit(LimitStack_.back());
        LimitStack_.pop_back();
    }

    ////////////////////////////////////////////////////////////////////////////

    void ParseFieldValue(const TProtobufField* field, uint32_t tag, WireFormatLite::WireType wireType)
    {
        // On entry the path already names the value. On return either the value was sent and its
        // segment popped, or a nested message was pushed, whose end will pop it. The wire type
        // decides how to read, and the declared type decides which event to send.
        switch (wireType) {
            case WireFormatLite::WIRETYPE_VARINT: {
                uint64_t value;
                if (!Input_.ReadVarint64(&value)) {
                    ThrowReadError("varint");
                }
                switch (field->GetType()) {
                    case FieldDescriptor::TYPE_INT32:
                    case FieldDescriptor::TYPE_INT64:
                        // A negative int32 arrives extended to 64 bits, so all 64 bits are taken
                        // for both types, and -1 comes out as -1.
                        ParseScalar([&] { Consumer_->OnInt64Scalar(static_cast<int64_t>(value)); });
                        break;
                    case FieldDescriptor::TYPE_UINT32:
                    case FieldDescriptor::TYPE_UINT64:
                        ParseScalar([&] { Consumer_->OnUint64Scalar(value); });
                        break;
                    case FieldDescriptor::TYPE_SINT32:
                    case FieldDescriptor::TYPE_SINT64:
                        // The 64-bit decoding serves sint32 as well, since a small encoded number
                        // decodes alike in both widths: 3 gives -2.
                        ParseScalar([&] { Consumer_->OnInt64Scalar(ZigZagDecode64(value)); });
                        break;
                    case FieldDescriptor::TYPE_BOOL:
                        ParseScalar([&] { Consumer_->OnBooleanScalar(value != 0); });
                        break;
                    case FieldDescriptor::TYPE_ENUM: {
                        // Enum numbers are 32 bits wide and may be negative; dropping the upper
                        // half first turns an extended -1 back into -1.
                        auto number = static_cast<int>(static_cast<uint32_t>(value));
                        auto literal = field->GetEnumType()->FindLiteralByValue(number);
                        // The enum value is sent as its literal, so a number without one has
                        // nothing to be sent as and fails.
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
                        // The float is widened to a double without rounding, so a float 0.1 shows
                        // up as about 0.10000000149.
                        ParseScalar([&] { Consumer_->OnDoubleScalar(WireFormatLite::DecodeFloat(value)); });
                        break;
                    case FieldDescriptor::TYPE_FIXED32:
                        ParseScalar([&] { Consumer_->OnUint64Scalar(value); });
                        break;
                    case FieldDescriptor::TYPE_SFIXED32:
                        // The cast to int32_t brings the sign back: 0xFFFFFFFE is -2, and would be
                        // 4294967294 if it were widened as unsigned.
                        ParseScalar([&] { Consumer_->OnInt64Scalar(static_cast<int32_t>(value)); });
                        break;
                    default:
                        ThrowUnexpectedValue(field, "fixed32");
                }
                break;
            }

            case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
                // Only read here; the bound is checked in the three methods below, as it differs
                // between plain values and nested messages.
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
                        // A type with a converter is parsed as a whole and leaves the events to
                        // the converter; any other message is read field by field by the loop in
                        // Parse.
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
        // The bytes may be a view into the input's block, so they have to be used up before
        // anything else is read.
        if (!ReadBytes(length, &PooledBuffer_, &bytes)) {
            ThrowReadError("string");
        }
        // A converter takes precedence over the KSON check. Without either, the bytes are sent as
        // a plain string.
        if (const auto& converter = field->GetBytesFieldConverter()) {
            converter->Serializer(Consumer_, bytes);
        } else if (field->IsKsonString()) {
            try {
                // The bytes are passed on unparsed below, so they must form exactly one KSON node.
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
        // The generated factory knows only message types compiled into the program, so a converter
        // can serve only such a type.
        const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
        ZR_VERIFY(prototype);
        // New hands over ownership; the message is freed when this method returns, after the
        // converter has used it.
        std::unique_ptr<google::protobuf::Message> message(prototype->New());

        CheckFieldLength(length);
        TStringBuf bytes;
        // The cast of the size to int further down relies on the length check just above.
        if (!ReadBytes(length, &PooledBuffer_, &bytes)) {
            ThrowReadError("string");
        }
        // Partial parsing and the explicit check keep the library from logging.
        if (!message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) || !message->IsInitialized()) {
            // Reached both for bytes that cannot be parsed and for a message that lacks required
            // fields.
            THROW_ERROR_EXCEPTION("Error parsing message %Qv of field %v",
                field->GetMessageType()->GetFullName(),
                KPathStack_.GetHumanReadablePath())
                << TErrorAttribute("kpath", KPathStack_.GetPath())
                << TErrorAttribute("proto_field", field->GetFullName());
        }
        converter.Serializer(Consumer_, message.get());
        // The converter's events make up the whole value, so its segment ends here and no type
        // entry is pushed.
        KPathStack_.Pop();
    }

    // Only prepares the reading: the limit marks where the message ends, and the next turn of
    // Parse finds the new type on top of the stack.
    void BeginNestedMessage(const TProtobufField* field, uint64_t length)
    {
        CheckNestedLength(length, [&](uint64_t length) { ThrowInvalidFieldLength(length); });
        LimitStack_.push_back(Input_.PushLimit(static_cast<int>(length)));
        TypeStack_.emplace_back(field->GetMessageType());
        // Must follow the push, since the test looks at the parent of the top entry. A map entry
        // opens no map of its own: with entries a=1 and b=2, both keys go straight into the one
        // map opened for the field.
        if (!IsKsonMapEntry()) {
            OnBeginMap();
        }
    }
};

} // namespace

void ParseProtobuf(
    IKsonConsumer* consumer,
    google::protobuf::io::ZeroCopyInputStream* input,
    const TProtobufMessageType* rootType,
    const TProtobufParserOptions& options)
{
    // Each call gets a fresh parser, so a failed parse leaves no state behind for the next one.
    TProtobufParser parser(consumer, input, rootType, options);
    parser.Parse();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
