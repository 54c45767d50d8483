#include "writer.h"
#include "writer_escape.h"

#include <library/cpp/zr/kson_string/varint.h>

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <util/string/cast.h>
#include <util/string/decimal.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstring>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

namespace {

using NDetail::MaxQuotedShortString;
using NDetail::MaxShortString;
using NDetail::PutQuotedShortString;
using NDetail::TrySendShortPlainString;
using NDetail::WriteEscaped;

constexpr char StringMarker = '\x01';
constexpr char Int64Marker = '\x02';
constexpr char DoubleMarker = '\x03';
constexpr char FalseMarker = '\x04';
constexpr char TrueMarker = '\x05';
constexpr char Uint64Marker = '\x06';

// The two digits of `value` (below 100) as they lie in the decimal writer's table, read as
// a number.
K_FORCE_INLINE uint64_t LoadPair(uint32_t value)
{
    uint16_t pair;
    std::memcpy(&pair, DecimalDigitPair(value), sizeof(pair));
    return pair;
}

// The next two digits of a 32.32 fixed-point fraction of a power of 100: the fraction is
// scaled by 100, and its integer part picks the pair.
K_FORCE_INLINE uint64_t NextPair(uint64_t* fraction)
{
    *fraction = static_cast<uint32_t>(*fraction) * uint64_t{100};
    return LoadPair(static_cast<uint32_t>(*fraction >> 32));
}

// The text of an integer item of a list or map in compact text, ";" included, when it
// has at most six digits: made in a register and stored into `buffer` (room for eight
// bytes) at once, so that the stream's copy of it can read it straight back. Returns its
// length, or 0 for a longer integer.
K_FORCE_INLINE size_t FormatShortIntegerItem(int64_t value, char* buffer)
{
    const bool negative = value < 0;
    const uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    const auto digits = static_cast<uint32_t>(magnitude);
    // The digits and ";", the first digit in the lowest byte, by pairs for each digit
    // count. Four or six digits are the value divided by 10^2 or 10^4 as a 32.32
    // fixed-point number (the multiplier rounded up: exact below 10^4 and 10^6); a count
    // one less drops the leading zero.
    uint64_t text;
    size_t length;
    if (magnitude >= 10000) {
        if (magnitude >= 1000000) {
            return 0;
        }
        uint64_t fraction = digits * uint64_t{429497};
        text = LoadPair(static_cast<uint32_t>(fraction >> 32));
        text |= NextPair(&fraction) << 16;
        text |= NextPair(&fraction) << 32 | uint64_t{';'} << 48;
        length = 7;
        if (magnitude < 100000) {
            text >>= 8;
            length = 6;
        }
    } else if (magnitude >= 100) {
        uint64_t fraction = digits * uint64_t{42949673};
        text = LoadPair(static_cast<uint32_t>(fraction >> 32));
        text |= NextPair(&fraction) << 16 | uint64_t{';'} << 32;
        length = 5;
        if (magnitude < 1000) {
            text >>= 8;
            length = 4;
        }
    } else if (magnitude >= 10) {
        text = LoadPair(digits) | uint64_t{';'} << 16;
        length = 3;
    } else {
        text = ('0' + digits) | uint64_t{';'} << 8;
        length = 2;
    }
    text = text << (8 * negative) | (static_cast<uint64_t>(value >> 63) & '-');
    std::memcpy(buffer, &text, sizeof(text));
    return length + negative;
}

// Copies `size` bytes (at most MaxShortString) with a few fixed-size moves that may
// overlap.
K_FORCE_INLINE void CopyShortString(char* out, const char* data, size_t size)
{
    if (size >= 16) {
        std::memcpy(out, data, 16);
        std::memcpy(out + size - 16, data + size - 16, 16);
    } else if (size >= 8) {
        std::memcpy(out, data, 8);
        std::memcpy(out + size - 8, data + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(out, data, 4);
        std::memcpy(out + size - 4, data + size - 4, 4);
    } else if (size > 0) {
        out[0] = data[0];
        out[size / 2] = data[size / 2];
        out[size - 1] = data[size - 1];
    }
}

// The shortest digits of `value` laid out without an exponent, as the fixed form of
// std::to_chars writes them, with "." added to an integral text; for values whose
// decimal exponent is from -9 to 14. They are laid out here from the scientific form,
// which std::to_chars makes faster. Writes at most 40 bytes at `buffer`; returns the
// length.
K_FORCE_INLINE size_t FormatFixedDouble(double value, char* buffer)
{
    // "-d.dddddddddddddddde-xx" and room for reading sixteen bytes past any digit.
    char scientific[48];
    const char* const end = std::to_chars(scientific, scientific + sizeof(scientific), value, std::chars_format::scientific).ptr;
    const bool negative = std::signbit(value);
    // The exponent has two digits in this range.
    int exponent = (end[-2] - '0') * 10 + (end[-1] - '0');
    if (end[-3] == '-') {
        exponent = -exponent;
    }
    // The first digit, and the others after its ".", if any.
    const char first = scientific[negative];
    const char* const rest = scientific + negative + 2;
    const size_t restCount = end - 4 > rest ? end - 4 - rest : 0;
    char* out = buffer;
    *out = '-';
    out += negative;
    if (exponent < 0) {
        // "0.", the zeros after the point, then the digits.
        std::memcpy(out, "0.00000000", 10);
        out += 1 - exponent;
        *out = first;
        std::memcpy(out + 1, rest, 16);
        return out + 1 + restCount - buffer;
    }
    *out = first;
    if (restCount > static_cast<size_t>(exponent)) {
        // Digits on both sides of the point.
        std::memcpy(out + 1, rest, 16);
        out[1 + exponent] = '.';
        std::memcpy(out + 2 + exponent, rest + exponent, 16);
        return out + 2 + restCount - buffer;
    }
    // An integer: the digits, the zeros up to the point, and the point.
    std::memcpy(out + 1, rest, 16);
    out += 1 + restCount;
    std::memcpy(out, "0000000000000000", 16);
    out += exponent - restCount;
    *out = '.';
    return out + 1 - buffer;
}

// The text form of doubles: "%nan", "%inf", "%-inf", or the shortest decimal text that
// reads back as the same double, with "." added when it has neither "." nor "e".
size_t FormatDouble(double value, char* buffer, size_t size)
{
    // From 1e-9 up to 1e15 the shortest digits always have a decimal exponent from -9 to
    // 14, so they are laid out without an exponent.
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-9 && magnitude < 1e15) {
        return FormatFixedDouble(value, buffer);
    }
    if (std::isnan(value)) {
        std::memcpy(buffer, "%nan", 4);
        return 4;
    }
    if (std::isinf(value)) {
        if (value > 0) {
            std::memcpy(buffer, "%inf", 4);
            return 4;
        }
        std::memcpy(buffer, "%-inf", 5);
        return 5;
    }
    size_t length = FloatToString(value, buffer, size, PREC_AUTO, 0);
    if (!std::memchr(buffer, '.', length) && !std::memchr(buffer, 'e', length)) {
        buffer[length++] = '.';
    }
    return length;
}

// Binary tokens made in place: both writers put a binary event's bytes into memory of
// their own in one go when it has room for the event's longest form.

// Room for a marker, a 64-bit varint and a separator.
constexpr size_t MaxBinaryScalarItemSize = 1 + MaxVarUint64Size + 1;
// Room for a string's marker, its length's varint (stored as eight bytes) and the byte
// after the string, on top of the string itself.
constexpr size_t BinaryStringOverhead = 1 + 8 + 1;

// Words are stored to memory least significant byte first.
static_assert(std::endian::native == std::endian::little);

// Spreads the low 56 bits of `value` seven to a byte, least significant group first,
// leaving the high bit of each byte clear: halves of 28 bits to 32-bit lanes, then
// 14 bits to 16-bit lanes, then 7 bits to bytes.
K_FORCE_INLINE uint64_t SpreadSevenBitGroups(uint64_t value)
{
    uint64_t groups = (value & 0x000000000FFFFFFFull) | (value & 0x00FFFFFFF0000000ull) << 4;
    groups = (groups & 0x00003FFF00003FFFull) | (groups & 0x0FFFC0000FFFC000ull) << 2;
    return (groups & 0x007F007F007F007Full) | (groups & 0x3F803F803F803F80ull) << 1;
}

// The same for the low 28 bits, in 32-bit arithmetic.
K_FORCE_INLINE uint32_t SpreadSevenBitGroups28(uint32_t value)
{
    const uint32_t groups = (value & 0x00003FFFu) | (value & 0x0FFFC000u) << 2;
    return (groups & 0x007F007Fu) | (groups & 0x3F803F80u) << 1;
}

// The varint of a value of a given bit width (1 to 56): its length and the continuation
// bit of every byte but the last.
struct TVarUintShape
{
    uint64_t ContinuationBits;
    uint64_t Length;
};

constexpr auto VarUintShapes = [] {
    std::array<TVarUintShape, 57> shapes{};
    for (int bits = 1; bits <= 56; ++bits) {
        const int length = (bits + 6) / 7;
        shapes[bits].Length = length;
        for (int index = 0; index + 1 < length; ++index) {
            shapes[bits].ContinuationBits |= uint64_t(0x80) << (8 * index);
        }
    }
    return shapes;
}();

// The varint of `value` at `out`, which has room for MaxVarUint64Size bytes (a shorter
// varint may leave scratch after it); returns its end. The bytes are those of
// WriteVarUint64, made without a loop.
K_FORCE_INLINE char* PutVarUint64(char* out, uint64_t value)
{
    const unsigned bits = 64 - __builtin_clzll(value | 1);
    uint64_t groups;
    if (bits <= 28) {
        groups = SpreadSevenBitGroups28(static_cast<uint32_t>(value));
    } else if (bits <= 56) [[likely]] {
        groups = SpreadSevenBitGroups(value);
    } else {
        groups = SpreadSevenBitGroups(value) | 0x8080808080808080ull;
        std::memcpy(out, &groups, sizeof(groups));
        // The top eight bits: their own high bit is the continuation bit of the ninth byte.
        const uint64_t top = value >> 56;
        out[8] = static_cast<char>(top);
        out[9] = 1;
        return out + 9 + (top >> 7);
    }
    const auto& shape = VarUintShapes[bits];
    groups |= shape.ContinuationBits;
    std::memcpy(out, &groups, sizeof(groups));
    return out + shape.Length;
}

// A string's marker, length and bytes at `out`, which has room for BinaryStringOverhead
// bytes more than the string; returns the end of the bytes.
K_FORCE_INLINE char* PutBinaryString(char* out, TStringBuf value)
{
    *out++ = StringMarker;
    const uint32_t length = ZigZagEncode32(static_cast<int32_t>(value.size()));
    // Keys and most strings are shorter than 64 bytes: their length takes one byte.
    if (length < 0x80) {
        *out++ = static_cast<char>(length);
    } else {
        out = PutVarUint64(out, length);
    }
    if (value.size() <= MaxShortString) {
        CopyShortString(out, value.data(), value.size());
    } else {
        std::memcpy(out, value.data(), value.size());
    }
    return out + value.size();
}

// The separator after an item at `out` when there is one; the byte is stored either way.
K_FORCE_INLINE char* PutItemSeparator(char* out, bool separated)
{
    *out = ';';
    return out + separated;
}

IZeroCopyOutput* CheckedStream(IZeroCopyOutput* stream)
{
    ZR_ASSERT(stream);
    return stream;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TKsonWriter::TKsonWriter(
    IOutputStream* stream,
    EKsonFormat format,
    EKsonType type,
    bool enableRaw,
    int indent)
    : Stream_(stream)
    , Out_(stream)
    , Format_(format)
    , Type_(type)
    , EnableRaw_(enableRaw)
    , IndentationSize_(indent)
{
    ZR_ASSERT(Stream_);
}

// An item of a list or map in compact text ends with ";" alone: such events make their
// bytes in one go when they can.
K_FORCE_INLINE bool TKsonWriter::IsCompactItem() const
{
    return Format_ == EKsonFormat::Text && Depth_ > 0;
}

// Whether a binary string or key of `size` bytes is made in the event buffer, with its
// marker, its length and the byte after it.
K_FORCE_INLINE bool TKsonWriter::IsShortBinaryString(size_t size)
{
    return size <= TEventOutput::Capacity - BinaryStringOverhead;
}

// Binary output has no newlines: an item ends with ";" alone, inside a collection or in a
// fragment.
K_FORCE_INLINE bool TKsonWriter::HasItemSeparator() const
{
    return Depth_ > 0 || Type_ != EKsonType::Node;
}

// A binary item whose bytes `put` makes at the start of the event buffer (it returns their
// end), sent with its separator in one write.
template <class TPut>
K_FORCE_INLINE void TKsonWriter::SendBinaryItem(const TPut& put)
{
    char* const begin = Out_.Start();
    Out_.Send(PutItemSeparator(put(begin), HasItemSeparator()) - begin);
}

K_FORCE_INLINE void TKsonWriter::WriteVarUint(uint64_t value)
{
    char* buffer = Out_.Reserve(MaxVarUint64Size);
    Out_.Commit(WriteVarUint64(buffer, value));
}

void TKsonWriter::WriteIndent()
{
    static constexpr char Spaces[] = "                                                                ";
    constexpr size_t SpacesSize = sizeof(Spaces) - 1;
    size_t count = static_cast<size_t>(std::max(0, IndentationSize_)) * static_cast<size_t>(std::max(0, Depth_));
    while (count > 0) {
        size_t chunk = std::min(count, SpacesSize);
        Out_.Write(Spaces, chunk);
        count -= chunk;
    }
}

K_FORCE_INLINE void TKsonWriter::EndNode()
{
    if (Depth_ > 0 || Type_ != EKsonType::Node) {
        Out_.Write(';');
        if ((Depth_ > 0 && Format_ == EKsonFormat::Pretty) ||
            (Depth_ == 0 && Format_ != EKsonFormat::Binary)) {
            Out_.Write('\n');
        }
    }
}

K_FORCE_INLINE void TKsonWriter::BeginCollection(char openBracket)
{
    ++Depth_;
    BeforeFirstItem_ = true;
    *Out_.Start() = openBracket;
    Out_.Send(1);
}

K_FORCE_INLINE void TKsonWriter::CollectionItem()
{
    if (Format_ == EKsonFormat::Pretty) {
        if (BeforeFirstItem_ && Depth_ > 0) {
            Out_.Write('\n');
        }
        WriteIndent();
    }
    BeforeFirstItem_ = false;
}

K_FORCE_INLINE void TKsonWriter::EndCollection(char closeBracket)
{
    --Depth_;
    if (Format_ == EKsonFormat::Pretty && !BeforeFirstItem_) {
        WriteIndent();
    }
    BeforeFirstItem_ = false;
    Out_.Write(closeBracket);
}

K_FORCE_INLINE void TKsonWriter::EndBinaryCollection(char closeBracket)
{
    --Depth_;
    BeforeFirstItem_ = false;
    SendBinaryItem([closeBracket](char* out) {
        *out = closeBracket;
        return out + 1;
    });
}

K_FORCE_INLINE void TKsonWriter::EndNestedCollection(const char (&closing)[3])
{
    // The end of a collection inside another in compact text: the bracket and ";" in one
    // two-byte store, which the stream's copy can read straight back.
    --Depth_;
    BeforeFirstItem_ = false;
    std::memcpy(Out_.Start(), closing, 2);
    Out_.Send(2);
}

void TKsonWriter::WriteStringScalar(TStringBuf value)
{
    if (Format_ == EKsonFormat::Binary) {
        ThrowIfBinaryKsonStringTooLong(value.size());
        Out_.Write(StringMarker);
        WriteVarUint(ZigZagEncode32(static_cast<int32_t>(value.size())));
        Out_.Write(value.data(), value.size());
    } else if (value.size() <= MaxShortString) {
        char* const begin = Out_.Reserve(MaxQuotedShortString);
        Out_.Commit(PutQuotedShortString(begin, value) - begin);
    } else {
        Out_.Write('"');
        WriteEscaped(&Out_, value);
        Out_.Write('"');
    }
}

void TKsonWriter::OnStringScalar(TStringBuf value)
{
    if (IsCompactItem()) {
        if (TrySendShortPlainString(&Out_, value, ';')) {
            return;
        }
    } else if (Format_ == EKsonFormat::Binary && IsShortBinaryString(value.size())) {
        SendBinaryItem([value](char* out) { return PutBinaryString(out, value); });
        return;
    }
    WriteStringEvent(value);
}

K_NO_INLINE void TKsonWriter::WriteStringEvent(TStringBuf value)
{
    Out_.Discard();
    WriteStringScalar(value);
    EndNode();
    Out_.Flush();
}

void TKsonWriter::OnInt64Scalar(int64_t value)
{
    if (IsCompactItem()) {
        if (size_t length = FormatShortIntegerItem(value, Out_.Start())) {
            Out_.Send(length);
            return;
        }
    } else if (Format_ == EKsonFormat::Binary) {
        SendBinaryItem([value](char* out) {
            *out = Int64Marker;
            return PutVarUint64(out + 1, ZigZagEncode64(value));
        });
        return;
    }
    WriteInt64Event(value);
}

K_NO_INLINE void TKsonWriter::WriteInt64Event(int64_t value)
{
    Out_.Discard();
    Out_.Commit(FormatDecimal(value, Out_.Reserve(32)));
    EndNode();
    Out_.Flush();
}

void TKsonWriter::OnUint64Scalar(uint64_t value)
{
    if (IsCompactItem()) {
        char* const buffer = Out_.Start();
        size_t length = FormatDecimal(value, buffer);
        std::memcpy(buffer + length, "u;", 2);
        Out_.Send(length + 2);
        return;
    }
    if (Format_ == EKsonFormat::Binary) {
        SendBinaryItem([value](char* out) {
            *out = Uint64Marker;
            return PutVarUint64(out + 1, value);
        });
        return;
    }
    WriteUint64Event(value);
}

K_NO_INLINE void TKsonWriter::WriteUint64Event(uint64_t value)
{
    Out_.Discard();
    char* buffer = Out_.Reserve(32);
    size_t length = FormatDecimal(value, buffer);
    buffer[length++] = 'u';
    Out_.Commit(length);
    EndNode();
    Out_.Flush();
}

void TKsonWriter::OnDoubleScalar(double value)
{
    if (IsCompactItem()) {
        char* const buffer = Out_.Start();
        const size_t length = FormatDouble(value, buffer, 256);
        buffer[length] = ';';
        Out_.Send(length + 1);
        return;
    }
    if (Format_ == EKsonFormat::Binary) {
        SendBinaryItem([value](char* out) {
            *out = DoubleMarker;
            std::memcpy(out + 1, &value, sizeof(double));
            return out + 1 + sizeof(double);
        });
        return;
    }
    WriteDoubleEvent(value);
}

K_NO_INLINE void TKsonWriter::WriteDoubleEvent(double value)
{
    Out_.Discard();
    char* buffer = Out_.Reserve(256);
    Out_.Commit(FormatDouble(value, buffer, 256));
    EndNode();
    Out_.Flush();
}

void TKsonWriter::OnBooleanScalar(bool value)
{
    if (IsCompactItem()) {
        // Both texts and their ";" as one eight-byte store.
        std::memcpy(Out_.Start(), value ? "%true;\0" : "%false;", 8);
        Out_.Send(value ? 6 : 7);
        return;
    }
    if (Format_ == EKsonFormat::Binary) {
        SendBinaryItem([value](char* out) {
            *out = value ? TrueMarker : FalseMarker;
            return out + 1;
        });
        return;
    }
    Out_.Discard();
    Out_.Write(value ? TStringBuf("%true") : TStringBuf("%false"));
    EndNode();
    Out_.Flush();
}

void TKsonWriter::OnEntity()
{
    if (IsCompactItem()) {
        std::memcpy(Out_.Start(), "#;", 2);
        Out_.Send(2);
        return;
    }
    if (Format_ == EKsonFormat::Binary) {
        SendBinaryItem([](char* out) {
            *out = '#';
            return out + 1;
        });
        return;
    }
    Out_.Discard();
    Out_.Write('#');
    EndNode();
    Out_.Flush();
}

void TKsonWriter::OnBeginList()
{
    BeginCollection('[');
}

void TKsonWriter::OnListItem()
{
    if (Format_ != EKsonFormat::Pretty) {
        // Compact text and binary write nothing before an item.
        return;
    }
    Out_.Discard();
    CollectionItem();
    Out_.Flush();
}

void TKsonWriter::OnEndList()
{
    if (Format_ == EKsonFormat::Text && Depth_ > 1) {
        EndNestedCollection("];");
        return;
    }
    if (Format_ == EKsonFormat::Binary) {
        EndBinaryCollection(']');
        return;
    }
    Out_.Discard();
    EndCollection(']');
    EndNode();
    Out_.Flush();
}

void TKsonWriter::OnBeginMap()
{
    BeginCollection('{');
}

void TKsonWriter::OnKeyedItem(TStringBuf key)
{
    if (Format_ == EKsonFormat::Text) {
        if (TrySendShortPlainString(&Out_, key, '=')) {
            return;
        }
    } else if (Format_ == EKsonFormat::Binary && IsShortBinaryString(key.size())) {
        // Only Pretty layout reads the before-first-item flag.
        char* const begin = Out_.Start();
        char* const end = PutBinaryString(begin, key);
        *end = '=';
        Out_.Send(end + 1 - begin);
        return;
    }
    WriteKeyedItemEvent(key);
}

K_NO_INLINE void TKsonWriter::WriteKeyedItemEvent(TStringBuf key)
{
    Out_.Discard();
    CollectionItem();
    WriteStringScalar(key);
    if (Format_ == EKsonFormat::Pretty) {
        Out_.Write(TStringBuf(" = "));
    } else {
        Out_.Write('=');
    }
    Out_.Flush();
}

void TKsonWriter::OnEndMap()
{
    if (Format_ == EKsonFormat::Text && Depth_ > 1) {
        EndNestedCollection("};");
        return;
    }
    if (Format_ == EKsonFormat::Binary) {
        EndBinaryCollection('}');
        return;
    }
    Out_.Discard();
    EndCollection('}');
    EndNode();
    Out_.Flush();
}

void TKsonWriter::OnBeginAttributes()
{
    BeginCollection('<');
}

void TKsonWriter::OnEndAttributes()
{
    Out_.Discard();
    EndCollection('>');
    if (Format_ == EKsonFormat::Pretty) {
        Out_.Write(' ');
    }
    Out_.Flush();
}

void TKsonWriter::OnRaw(TStringBuf kson, EKsonType type)
{
    if (EnableRaw_) {
        Out_.Discard();
        Out_.Write(kson);
        if (type == EKsonType::Node) {
            EndNode();
        }
        Out_.Flush();
    } else {
        TKsonConsumerBase::OnRaw(kson, type);
    }
}

void TKsonWriter::Flush()
{ }

////////////////////////////////////////////////////////////////////////////////

namespace {

// The binary writer puts each event into the block it holds in one go when the block has
// room for the event's longest form; otherwise the tokens go one by one through the token
// writer, which asks the output for blocks as before. Either way the bytes, and the
// output's calls, are the same.

// The arguments come by value, in registers, so that a caller's fast path stores
// nothing for the call it may not make.
template <class TFunction, class... TArgs>
K_NO_INLINE void CallOutOfLine(TFunction function, TArgs... args)
{
    function(args...);
}

// Runs `put` on the free space when the block has `room` bytes (it returns the end of
// what it wrote), otherwise `write(args...)`, kept out of line.
template <class TPut, class TWrite, class... TArgs>
K_FORCE_INLINE void WriteEvent(TUncheckedKsonTokenWriter* writer, size_t room, const TPut& put, TWrite write, TArgs... args)
{
    if (writer->HasRoom(room)) [[likely]] {
        writer->Commit(put(writer->Current()));
    } else {
        CallOutOfLine(write, args...);
    }
}

// An item of the binary writer: written in place by `put` (which returns the end of what
// it wrote) and followed by its separator when the block has `room` bytes, otherwise as
// tokens by `write(writer, args...)` and the separator, out of line.
template <class TPut, class TWrite, class... TArgs>
K_FORCE_INLINE void WriteItem(TUncheckedKsonTokenWriter* writer, bool separated, size_t room, const TPut& put, TWrite write, TArgs... args)
{
    WriteEvent(
        writer,
        room,
        [&](char* out) { return PutItemSeparator(put(out), separated); },
        [](TUncheckedKsonTokenWriter* writer, bool separated, TWrite write, TArgs... args) {
            write(writer, args...);
            if (separated) {
                writer->WriteItemSeparator();
            }
        },
        writer,
        separated,
        write,
        args...);
}

// Room for a string event: a length that cannot be written asks for more than any block
// has, so that the token writer refuses it.
K_FORCE_INLINE size_t StringEventRoom(size_t size)
{
    return size <= static_cast<size_t>(MaxBinaryKsonStringLength) ? size + BinaryStringOverhead : std::numeric_limits<size_t>::max();
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TBufferedBinaryKsonWriter::TBufferedBinaryKsonWriter(
    IZeroCopyOutput* stream,
    EKsonType type,
    bool enableRaw,
    std::optional<int> nestingLevelLimit)
    : Type_(type)
    , EnableRaw_(enableRaw)
    , TokenWriter_(CheckedStream(stream), type)
    , NestingLevelLimit_(nestingLevelLimit.value_or(std::numeric_limits<int>::max()))
{ }

K_FORCE_INLINE bool TBufferedBinaryKsonWriter::HasItemSeparator() const
{
    return Type_ != EKsonType::Node || Depth_ > 0;
}

void TBufferedBinaryKsonWriter::WriteItemEnd()
{
    if (HasItemSeparator()) {
        TokenWriter_.WriteItemSeparator();
    }
}

// A one-byte token (a scalar or a closing bracket) and its separator; its bytes are those
// of the token writer's method for it.
K_FORCE_INLINE void TBufferedBinaryKsonWriter::WriteSingleByteItem(char token)
{
    WriteItem(
        &TokenWriter_,
        HasItemSeparator(),
        2,
        [token](char* out) {
            *out = token;
            return out + 1;
        },
        [](TUncheckedKsonTokenWriter* writer, char token) { writer->WriteRawNodeUnchecked(TStringBuf(&token, 1)); },
        token);
}

void TBufferedBinaryKsonWriter::EnterCollection()
{
    ++Depth_;
    if (Depth_ > NestingLevelLimit_) {
        THROW_ERROR_EXCEPTION("Depth limit exceeded while writing KSON")
            << TErrorAttribute("limit", NestingLevelLimit_);
    }
}

void TBufferedBinaryKsonWriter::OnStringScalar(TStringBuf value)
{
    WriteItem(
        &TokenWriter_,
        HasItemSeparator(),
        StringEventRoom(value.size()),
        [value](char* out) { return PutBinaryString(out, value); },
        [](TUncheckedKsonTokenWriter* writer, TStringBuf value) { writer->WriteBinaryString(value); },
        value);
}

void TBufferedBinaryKsonWriter::OnInt64Scalar(int64_t value)
{
    WriteItem(
        &TokenWriter_,
        HasItemSeparator(),
        MaxBinaryScalarItemSize,
        [value](char* out) {
            *out = Int64Marker;
            return PutVarUint64(out + 1, ZigZagEncode64(value));
        },
        [](TUncheckedKsonTokenWriter* writer, int64_t value) { writer->WriteBinaryInt64(value); },
        value);
}

void TBufferedBinaryKsonWriter::OnUint64Scalar(uint64_t value)
{
    WriteItem(
        &TokenWriter_,
        HasItemSeparator(),
        MaxBinaryScalarItemSize,
        [value](char* out) {
            *out = Uint64Marker;
            return PutVarUint64(out + 1, value);
        },
        [](TUncheckedKsonTokenWriter* writer, uint64_t value) { writer->WriteBinaryUint64(value); },
        value);
}

void TBufferedBinaryKsonWriter::OnDoubleScalar(double value)
{
    WriteItem(
        &TokenWriter_,
        HasItemSeparator(),
        1 + sizeof(double) + 1,
        [value](char* out) {
            *out = DoubleMarker;
            std::memcpy(out + 1, &value, sizeof(double));
            return out + 1 + sizeof(double);
        },
        [](TUncheckedKsonTokenWriter* writer, double value) { writer->WriteBinaryDouble(value); },
        value);
}

void TBufferedBinaryKsonWriter::OnBooleanScalar(bool value)
{
    WriteSingleByteItem(value ? TrueMarker : FalseMarker);
}

void TBufferedBinaryKsonWriter::OnEntity()
{
    WriteSingleByteItem('#');
}

void TBufferedBinaryKsonWriter::OnBeginList()
{
    EnterCollection();
    TokenWriter_.WriteBeginList();
}

void TBufferedBinaryKsonWriter::OnListItem()
{ }

void TBufferedBinaryKsonWriter::OnEndList()
{
    --Depth_;
    WriteSingleByteItem(']');
}

void TBufferedBinaryKsonWriter::OnBeginMap()
{
    EnterCollection();
    TokenWriter_.WriteBeginMap();
}

void TBufferedBinaryKsonWriter::OnKeyedItem(TStringBuf key)
{
    WriteEvent(
        &TokenWriter_,
        StringEventRoom(key.size()),
        [key](char* out) {
            out = PutBinaryString(out, key);
            *out = '=';
            return out + 1;
        },
        [](TUncheckedKsonTokenWriter* writer, TStringBuf key) {
            writer->WriteBinaryString(key);
            writer->WriteKeyValueSeparator();
        },
        &TokenWriter_,
        key);
}

void TBufferedBinaryKsonWriter::OnEndMap()
{
    --Depth_;
    WriteSingleByteItem('}');
}

void TBufferedBinaryKsonWriter::OnBeginAttributes()
{
    EnterCollection();
    TokenWriter_.WriteBeginAttributes();
}

void TBufferedBinaryKsonWriter::OnEndAttributes()
{
    --Depth_;
    TokenWriter_.WriteEndAttributes();
}

void TBufferedBinaryKsonWriter::OnRaw(TStringBuf kson, EKsonType type)
{
    if (EnableRaw_) {
        TokenWriter_.WriteRawNodeUnchecked(kson);
        if (type == EKsonType::Node) {
            WriteItemEnd();
        }
    } else {
        TKsonConsumerBase::OnRaw(kson, type);
    }
}

void TBufferedBinaryKsonWriter::Flush()
{
    TokenWriter_.Flush();
}

int TBufferedBinaryKsonWriter::GetDepth() const
{
    return Depth_;
}

////////////////////////////////////////////////////////////////////////////////

std::unique_ptr<IFlushableKsonConsumer> CreateKsonWriter(
    IZeroCopyOutput* output,
    EKsonFormat format,
    EKsonType type,
    bool enableRaw,
    int indent)
{
    if (format == EKsonFormat::Binary) {
        return std::make_unique<TBufferedBinaryKsonWriter>(output, type, enableRaw);
    }
    return std::make_unique<TKsonWriter>(output, format, type, enableRaw, indent);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
