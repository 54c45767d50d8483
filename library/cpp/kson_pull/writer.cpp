/*
 * Turns pushed events into binary or text KSON and refuses an event that does not fit the nesting
 * so far. Handlers pass their event to update_state, which keeps the stack of open collections and
 * the state saying what may follow, and write through hooks that the text and pretty layers
 * override to change separators and spacing. Opening handlers write before the push and closing
 * handlers pop before they write, because indentation follows the stack's depth. Bytes pass
 * through byte_writer, whose count becomes the offset in errors.
 */
#include "writer.h"

#include "detail/cescape.h"
#include "detail/varint.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace NKsonPull::NDetail {

template <class TCounter>
void byte_writer<TCounter>::write(uint8_t c)
{
    auto& buf = stream_.buffer();
    if (buf.is_full()) {
        // The byte goes out with the flush and never enters the buffer, so advance() does not
        // count it and it is counted here.
        counter_.update(1);
        stream_.flush_buffer(TStringBuf(reinterpret_cast<const char*>(&c), 1));
        return;
    }
    *buf.pos() = c;
    advance(1);
}

template <class TCounter>
void byte_writer<TCounter>::write(const void* data, size_t length)
{
    auto& buf = stream_.buffer();
    const auto* bytes = static_cast<const char*>(data);
    // An exact fit takes the longer path, so a buffer that becomes full is flushed at once. With 4
    // bytes free and 10 to write, 4 are copied and counted by advance(), and the other 6 are
    // counted below and handed to the flush.
    if (length < buf.available()) {
        std::memcpy(buf.pos(), bytes, length);
        advance(length);
        return;
    }
    if (!buf.is_full()) {
        const size_t head = buf.available();
        std::memcpy(buf.pos(), bytes, head);
        advance(head);
        bytes += head;
        length -= head;
    }
    counter_.update(length);
    stream_.flush_buffer(TStringBuf(bytes, length));
}

// The member bodies are visible only here, so a byte_writer with another counter type needs its
// own instantiation line.
template class byte_writer<stream_counter<false>>;

// --- writer ------------------------------------------------------------------------

void writer::update_state(EEventType event)
{
    switch (state_) {
        case state::before_begin:
            if (event != EEventType::BeginStream) {
                fail("Expected begin_stream, got ", event);
            }
            begin_stream();
            return;
        case state::before_end:
            if (event != EEventType::EndStream) {
                fail("Expected end_stream, got ", event);
            }
            end_stream();
            return;
        case state::after_end:
            // fail() does not return, so control cannot run on into the next case.
            fail("Attempted write past stream end");
        case state::maybe_key:
            switch (event) {
                case EEventType::Key:
                    state_ = state::value;
                    return;
                case EEventType::EndStream:
                    end_stream();
                    return;
                case EEventType::EndMap:
                    pop(EEventType::BeginMap);
                    next_state();
                    return;
                case EEventType::EndAttributes:
                    pop(EEventType::BeginAttributes);
                    // The collection that held the attributes is not consulted yet: the value they
                    // belong to must still come, and a second attribute block is refused.
                    state_ = state::value_without_attributes;
                    return;
                default:
                    fail("Unexpected event ", event, " in maybe_key");
            }
        case state::maybe_value:
            if (event == EEventType::EndStream) {
                end_stream();
                return;
            }
            if (event == EEventType::EndList) {
                pop(EEventType::BeginList);
                next_state();
                return;
            }
            // An event that does not close anything must start a value, so the checks for a value
            // apply from here on.
            [[fallthrough]];
        case state::value:
            if (event == EEventType::BeginAttributes) {
                stack_.push_back(EEventType::BeginAttributes);
                next_state();
                return;
            }
            [[fallthrough]];
        case state::value_without_attributes:
            switch (event) {
                case EEventType::BeginList:
                case EEventType::BeginMap:
                    stack_.push_back(event);
                    next_state();
                    return;
                case EEventType::Scalar:
                    next_state();
                    return;
                default:
                    fail("Unexpected event ", event, " (in value_*)");
            }
    }
}

// Derives the state after a complete value, or after a collection opens or closes, from the
// innermost open collection. Directly under BeginStream the single value of Node mode is done and
// only the end may follow. Maps and attributes both lead to maybe_key.
void writer::next_state()
{
    K_ASSERT(!stack_.empty());
    switch (stack_.back()) {
        case EEventType::BeginStream:
            state_ = state::before_end;
            break;
        case EEventType::BeginList:
            state_ = state::maybe_value;
            break;
        default:
            state_ = state::maybe_key;
            break;
    }
}

void writer::begin_stream()
{
    stack_.push_back(EEventType::BeginStream);
    switch (mode_) {
        case EStreamType::Node:
            state_ = state::value;
            break;
        case EStreamType::ListFragment:
            // A fragment has no brackets of its own, so an implicit collection is pushed to make
            // its items follow the rules of an ordinary list or map.
            stack_.push_back(EEventType::BeginList);
            state_ = state::maybe_value;
            break;
        case EStreamType::MapFragment:
            stack_.push_back(EEventType::BeginMap);
            state_ = state::maybe_key;
            break;
    }
}

// Removes the implicit collection of a fragment before BeginStream, which also detects collections
// left open. In ListFragment mode with one list still open, the first pop takes that list and the
// second finds BeginList where BeginStream is due, and throws.
void writer::end_stream()
{
    if (mode_ == EStreamType::ListFragment) {
        pop(EEventType::BeginList);
    } else if (mode_ == EStreamType::MapFragment) {
        pop(EEventType::BeginMap);
    }
    pop(EEventType::BeginStream);
    state_ = state::after_end;
}

void writer::pop(EEventType expected)
{
    if (stack_.empty()) {
        fail("Unpaired events: empty event stack");
    }
    if (stack_.back() != expected) {
        fail("Unpaired events: expected ", expected, ", got ", stack_.back());
    }
    stack_.pop_back();
}

// Opening handlers and OnEntity call this because they write before update_state could object.
// After the end the stack is empty, and the pretty layout would ask for depth(), which asserts
// that it is not.
void writer::check_not_ended() const
{
    if (state_ == state::after_end) {
        fail("Attempted write past stream end");
    }
}

size_t writer::depth() const noexcept
{
    K_ASSERT(!stack_.empty());
    // Counts collections that are visible in the output. BeginStream is left out, and in fragments
    // the implicit collection too, so top-level items have depth 0 in either case.
    return mode_ == EStreamType::Node ? stack_.size() - 1 : stack_.size() - 2;
}

void writer::begin_node()
{
    if (need_item_separator_) {
        stream_.write(';');
    }
}

void writer::end_node()
{
    need_item_separator_ = true;
}

void writer::begin_key()
{
    begin_node();
}

void writer::end_key()
{
    // The value belongs to the key just written, so its begin_node() must not put a separator
    // between them.
    need_item_separator_ = false;
    stream_.write('=');
}

void writer::begin_collection(collection_type)
{
    need_item_separator_ = false;
}

void writer::end_collection(collection_type type)
{
    // After attributes the value follows directly, so no separator is due. A closed list or map is
    // itself a finished item.
    need_item_separator_ = type != collection_type::attributes;
}

void writer::write_escaped_string(TStringBuf text)
{
    stream_.write('"');
    auto& buf = stream_.buffer();
    // If even the worst-case expansion fits, the escaped bytes are placed straight into the buffer
    // and counted once at the end. Otherwise each piece goes through write(), which can flush
    // midway.
    if (buf.available() >= NCEscape::MaxEscapeLength * text.size()) {
        size_t produced = 0;
        uint8_t* out = buf.pos();
        NCEscape::encode_to(text, [&](const char* data, size_t size) {
            std::memcpy(out + produced, data, size);
            produced += size;
        });
        stream_.advance(produced);
    } else {
        NCEscape::encode_to(text, [&](const char* data, size_t size) { stream_.write(data, size); });
    }
    stream_.write('"');
}

void writer::OnBeginStream()
{
    update_state(EEventType::BeginStream);
}

void writer::OnEndStream()
{
    // Checked before the flush, so a stream with collections still open throws without being
    // flushed here.
    update_state(EEventType::EndStream);
    stream_.flush_buffer();
}

void writer::OnBeginList()
{
    check_not_ended();
    // Must precede update_state: the pretty layout indents the new item by the parent's depth, and
    // the push would make it one level too deep.
    begin_node();
    stream_.write('[');
    update_state(EEventType::BeginList);
    begin_collection(collection_type::list);
}

void writer::OnEndList()
{
    // Popping first gives end_collection() and end_node() the depth of the parent, which is where
    // the closing bracket belongs.
    update_state(EEventType::EndList);
    end_collection(collection_type::list);
    stream_.write(']');
    end_node();
}

void writer::OnBeginMap()
{
    check_not_ended();
    begin_node();
    stream_.write('{');
    update_state(EEventType::BeginMap);
    begin_collection(collection_type::map);
}

void writer::OnEndMap()
{
    update_state(EEventType::EndMap);
    end_collection(collection_type::map);
    stream_.write('}');
    end_node();
}

void writer::OnBeginAttributes()
{
    check_not_ended();
    begin_node();
    stream_.write('<');
    update_state(EEventType::BeginAttributes);
    begin_collection(collection_type::attributes);
}

void writer::OnEndAttributes()
{
    update_state(EEventType::EndAttributes);
    end_collection(collection_type::attributes);
    // No end_node() follows, since the item is complete only once the value after the attributes
    // is written.
    stream_.write('>');
}

void writer::OnEntity()
{
    check_not_ended();
    begin_node();
    update_state(EEventType::Scalar);
    stream_.write('#');
    end_node();
}

// --- binary ------------------------------------------------------------------------

namespace {

template <class T>
void WriteVarint(byte_writer<stream_counter<false>>& out, uint8_t marker, T value)
{
    // Room for the marker byte and the longest encoding of T, so both leave in a single write.
    uint8_t bytes[1 + NVarInt::max_size<T>];
    bytes[0] = marker;
    const size_t length = NVarInt::write(value, bytes + 1);
    out.write(bytes, 1 + length);
}

} // namespace

void TBinaryWriterImpl::write_binary_string(TStringBuf value)
{
    // The length is a signed 32-bit number in zigzag form, where 1 becomes 2. The string "k" is
    // thus written as 01 02 and the letter.
    WriteVarint(stream_, 0x01, NZigZag::encode(static_cast<int32_t>(value.size())));
    stream_.write(value);
}

void TBinaryWriterImpl::OnKey(TStringBuf name)
{
    update_state(EEventType::Key);
    begin_key();
    write_binary_string(name);
    end_key();
}

void TBinaryWriterImpl::OnScalarBoolean(bool value)
{
    update_state(EEventType::Scalar);
    begin_node();
    stream_.write(static_cast<uint8_t>(value ? 0x05 : 0x04));
    end_node();
}

void TBinaryWriterImpl::OnScalarInt64(int64_t value)
{
    update_state(EEventType::Scalar);
    begin_node();
    // Zigzag maps numbers near zero of either sign to short varints: -1 becomes 1 and is written
    // as 02 01.
    WriteVarint(stream_, 0x02, NZigZag::encode(value));
    end_node();
}

void TBinaryWriterImpl::OnScalarUInt64(uint64_t value)
{
    update_state(EEventType::Scalar);
    begin_node();
    // Unsigned values skip the zigzag step: 300 is written as 06 AC 02.
    WriteVarint(stream_, 0x06, value);
    end_node();
}

void TBinaryWriterImpl::OnScalarFloat64(double value)
{
    update_state(EEventType::Scalar);
    begin_node();
    uint8_t bytes[1 + sizeof(double)];
    bytes[0] = 0x03;
    // Copies the double in the machine's own byte order. On a little-endian machine 1.0 gives six
    // zero bytes, then F0 3F.
    std::memcpy(bytes + 1, &value, sizeof(double));
    stream_.write(bytes, sizeof(bytes));
    end_node();
}

void TBinaryWriterImpl::OnScalarString(TStringBuf value)
{
    update_state(EEventType::Scalar);
    begin_node();
    write_binary_string(value);
    end_node();
}

// --- text --------------------------------------------------------------------------

namespace NPercentLiteral {
constexpr TStringBuf true_literal = "%true";
constexpr TStringBuf false_literal = "%false";
constexpr TStringBuf nan_literal = "%nan";
constexpr TStringBuf positive_inf_literal = "%inf";
constexpr TStringBuf negative_inf_literal = "%-inf";
} // namespace NPercentLiteral

void TTextWriterImpl::begin_node()
{
    if (need_item_separator_) {
        stream_.write("; ", 2);
    }
}

void TTextWriterImpl::end_node()
{
    // Top-level items of a fragment are each finished with ";" and a line break, so no separator
    // is owed to the next one. Nested items, and the value in Node mode, only note that one is
    // due.
    if (mode_ == EStreamType::Node || depth() != 0) {
        need_item_separator_ = true;
    } else {
        stream_.write(";\n", 2);
        need_item_separator_ = false;
    }
}

void TTextWriterImpl::end_key()
{
    stream_.write(' ');
    need_item_separator_ = false;
    stream_.write('=');
    stream_.write(' ');
}

void TTextWriterImpl::OnKey(TStringBuf name)
{
    update_state(EEventType::Key);
    begin_key();
    write_escaped_string(name);
    end_key();
}

void TTextWriterImpl::OnScalarBoolean(bool value)
{
    update_state(EEventType::Scalar);
    begin_node();
    stream_.write(value ? NPercentLiteral::true_literal : NPercentLiteral::false_literal);
    end_node();
}

void TTextWriterImpl::OnScalarInt64(int64_t value)
{
    update_state(EEventType::Scalar);
    begin_node();
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%li", static_cast<long>(value));
    stream_.write(text, static_cast<size_t>(length));
    end_node();
}

void TTextWriterImpl::OnScalarUInt64(uint64_t value)
{
    update_state(EEventType::Scalar);
    begin_node();
    char text[32];
    // The trailing "u" in the format is output, not part of the conversion: 7 becomes "7u", which
    // the reader takes as UInt64 where "7" would be Int64.
    const int length = std::snprintf(text, sizeof(text), "%luu", static_cast<unsigned long>(value));
    stream_.write(text, static_cast<size_t>(length));
    end_node();
}

void TTextWriterImpl::OnScalarFloat64(double value)
{
    update_state(EEventType::Scalar);
    begin_node();
    if (std::isfinite(value)) {
        char text[32];
        // 17 significant digits are enough to restore a double exactly. The # flag keeps the
        // decimal point, so 1.0 is printed as 1.0000000000000000 and cannot be mistaken for an
        // integer.
        const int length = std::snprintf(text, sizeof(text), "%#.17lg", value);
        stream_.write(text, static_cast<size_t>(length));
    } else if (std::isnan(value)) {
        stream_.write(NPercentLiteral::nan_literal);
    } else if (value > 0) {
        // Only the infinities are left at this point, so the sign tells them apart.
        stream_.write(NPercentLiteral::positive_inf_literal);
    } else {
        stream_.write(NPercentLiteral::negative_inf_literal);
    }
    end_node();
}

void TTextWriterImpl::OnScalarString(TStringBuf value)
{
    update_state(EEventType::Scalar);
    begin_node();
    write_escaped_string(value);
    end_node();
}

// --- pretty ------------------------------------------------------------------------

void TPrettyWriterImpl::newline()
{
    stream_.write('\n');
    // Uses the depth at the moment of the call, so callers have to push or pop first.
    const size_t blanks = depth() * indent_size_;
    for (size_t i = 0; i < blanks; ++i) {
        stream_.write(' ');
    }
}

void TPrettyWriterImpl::begin_node()
{
    // At the top level of a fragment end_node() has already ended the line and cleared the flag,
    // so nothing is added here.
    if (need_item_separator_) {
        stream_.write(';');
        newline();
    }
}

void TPrettyWriterImpl::begin_collection(collection_type type)
{
    TTextWriterImpl::begin_collection(type);
    // The collection is already on the stack, so the first item is indented one level deeper than
    // the bracket.
    newline();
}

void TPrettyWriterImpl::end_collection(collection_type type)
{
    TTextWriterImpl::end_collection(type);
    // Puts the closing bracket on its own line at the parent's depth. With an indent of 4, a map
    // holding "a" = 1 gives "{", then the item after four blanks, then "}" at the margin. An empty
    // collection gets both line breaks as well.
    newline();
}

} // namespace NKsonPull::NDetail

namespace NKsonPull {

TWriter MakeBinaryWriter(THolder<NOutput::IStream> stream, EStreamType mode)
{
    return NDetail::make_writer<NDetail::TBinaryWriterImpl>(std::move(stream), mode);
}

// An indentSize of 0 removes the blanks but keeps the line breaks.
TWriter MakePrettyTextWriter(THolder<NOutput::IStream> stream, EStreamType mode, size_t indentSize)
{
    return NDetail::make_writer<NDetail::TPrettyWriterImpl>(std::move(stream), mode, indentSize);
}

} // namespace NKsonPull
