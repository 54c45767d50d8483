#pragma once

// The Brisk byte layout and its two low-level codecs. A stream is the concatenation of
// its values' encodings, little-endian, with no header, separators or alignment:
//
//   nothing                  no bytes
//   int8 .. uint64, double   1, 2, 4 or 8 bytes
//   boolean                  one byte, 0 or 1
//   string32, kson32         4-byte length N, then N bytes ("row": 03 00 00 00 72 6F 77)
//   tuple                    every child in order
//   variant8 / variant16     1- or 2-byte tag (the child's position), then that child
//   repeated_variant8 / 16   tagged items, closed by the end tag 0xFF / 0xFFFF alone
//
// An optional value is variant8<nothing;T;> (00 absent, 01 and the value present); a list
// is repeated_variant8<T;>. Neither class looks at the schema: the caller walks its schema
// and calls one operation per value, and the classes only move bytes. The parser checks
// that the input does not end inside a value and that booleans are 0 or 1; the writer
// refuses strings longer than a 32-bit length can say.
//
//   TUncheckedBriskWriter writer(&output);
//   writer.WriteVariant8Tag(1);
//   writer.WriteInt64(42);
//   writer.Finish();
//
//   TUncheckedBriskParser parser(&input);
//   if (parser.ParseVariant8Tag() == 1) { value = parser.ParseInt64(); }
//
// A parser or writer is used by one thread at a time; its stream must outlive it.

#include "brisk_schema.h"
#include "zerocopy_output_writer.h"

#include <util/generic/buffer.h>
#include <util/generic/strbuf.h>
#include <util/stream/zerocopy.h>
#include <util/stream/zerocopy_output.h>
#include <util/system/compiler.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace NBrisk {

static_assert(std::endian::native == std::endian::little, "Brisk reads and writes little-endian values in place");

// The end tags of repeated variants: the largest value of the tag's width.
inline constexpr uint8_t EndOfSequenceTag8 = 0xFF;
inline constexpr uint16_t EndOfSequenceTag16 = 0xFFFF;

////////////////////////////////////////////////////////////////////////////////

// Reads values from a zero-copy input. A value that lies whole in the current input block
// is returned in place; one that spans blocks is gathered in an internal buffer. String
// views are valid until the next call on the parser.
class TUncheckedBriskParser
{
public:
    explicit TUncheckedBriskParser(IZeroCopyInput* input);
    // The schema is accepted for symmetry with the schema-driven callers and not used.
    TUncheckedBriskParser(const TBriskSchemaConstPtr& schema, IZeroCopyInput* input);

    TUncheckedBriskParser(const TUncheckedBriskParser&) = delete;
    TUncheckedBriskParser& operator=(const TUncheckedBriskParser&) = delete;

    int8_t ParseInt8()
    {
        return ParseFixed<int8_t>();
    }
    int16_t ParseInt16()
    {
        return ParseFixed<int16_t>();
    }
    int32_t ParseInt32()
    {
        return ParseFixed<int32_t>();
    }
    int64_t ParseInt64()
    {
        return ParseFixed<int64_t>();
    }
    uint8_t ParseUint8()
    {
        return ParseFixed<uint8_t>();
    }
    uint16_t ParseUint16()
    {
        return ParseFixed<uint16_t>();
    }
    uint32_t ParseUint32()
    {
        return ParseFixed<uint32_t>();
    }
    uint64_t ParseUint64()
    {
        return ParseFixed<uint64_t>();
    }
    double ParseDouble()
    {
        return ParseFixed<double>();
    }

    // Throws TBriskException "Invalid boolean value \"<byte>\"" for a byte other than 0 or
    // 1 (the byte stays consumed).
    bool ParseBoolean()
    {
        const uint8_t byte = ParseFixed<uint8_t>();
        if (K_UNLIKELY(byte > 1)) {
            ThrowInvalidBoolean(byte);
        }
        return byte == 1;
    }

    TStringBuf ParseString32()
    {
        const uint32_t length = ParseFixed<uint32_t>();
        return TStringBuf(GetData(length), length);
    }

    TStringBuf ParseKson32()
    {
        return ParseString32();
    }

    // End tags are returned like any other tag; recognising them is the caller's business.
    uint8_t ParseVariant8Tag()
    {
        return ParseFixed<uint8_t>();
    }
    uint16_t ParseVariant16Tag()
    {
        return ParseFixed<uint16_t>();
    }

    // Whether at least one more byte can be read; fetches the next block when the current
    // one is used up. Consumes nothing.
    bool HasMoreData()
    {
        if (Position_ == End_ && !Exhausted_) {
            RefillBuffer();
        }
        return Position_ != End_;
    }

    // Bytes consumed since construction, length prefixes and tags included.
    uint64_t GetReadBytesCount() const
    {
        return BytesBeforeBlock_ + static_cast<uint64_t>(Position_ - BlockStart_);
    }

private:
    IZeroCopyInput* const Input_;
    // Holds a value that spans input blocks.
    TBuffer Buffer_;
    // The current input block is [BlockStart_, End_); [Position_, End_) is unread.
    const char* BlockStart_ = nullptr;
    const char* Position_ = nullptr;
    const char* End_ = nullptr;
    // Sizes of the blocks before the current one, all of them consumed.
    uint64_t BytesBeforeBlock_ = 0;
    bool Exhausted_ = false;

    size_t RemainingBytes() const
    {
        return static_cast<size_t>(End_ - Position_);
    }

    template <class T>
    K_FORCE_INLINE T ParseFixed()
    {
        T value;
        memcpy(&value, GetData(sizeof(T)), sizeof(T));
        return value;
    }

    K_FORCE_INLINE const char* GetData(size_t size)
    {
        if (K_LIKELY(RemainingBytes() >= size)) {
            const char* data = Position_;
            Position_ += size;
            return data;
        }
        return GetDataViaBuffer(size);
    }

    void Advance(size_t size);
    const char* GetDataViaBuffer(size_t size);
    void RefillBuffer();
    [[noreturn]] void ThrowInvalidBoolean(uint8_t byte);
};

////////////////////////////////////////////////////////////////////////////////

// Writes values into the blocks of a zero-copy output. Flush or Finish gives the unused
// end of the current block back, so that the output holds exactly the bytes written;
// writing may go on afterwards. The destructor flushes and swallows failures: call
// Finish to see them.
class TUncheckedBriskWriter
{
public:
    explicit TUncheckedBriskWriter(IZeroCopyOutput* output);
    // The schema is accepted for symmetry with the schema-driven callers and not used.
    TUncheckedBriskWriter(const TBriskSchemaConstPtr& schema, IZeroCopyOutput* output);
    ~TUncheckedBriskWriter();

    TUncheckedBriskWriter(const TUncheckedBriskWriter&) = delete;
    TUncheckedBriskWriter& operator=(const TUncheckedBriskWriter&) = delete;

    void WriteInt8(int8_t value)
    {
        WriteFixed(value);
    }
    void WriteInt16(int16_t value)
    {
        WriteFixed(value);
    }
    void WriteInt32(int32_t value)
    {
        WriteFixed(value);
    }
    void WriteInt64(int64_t value)
    {
        WriteFixed(value);
    }
    void WriteUint8(uint8_t value)
    {
        WriteFixed(value);
    }
    void WriteUint16(uint16_t value)
    {
        WriteFixed(value);
    }
    void WriteUint32(uint32_t value)
    {
        WriteFixed(value);
    }
    void WriteUint64(uint64_t value)
    {
        WriteFixed(value);
    }
    void WriteDouble(double value)
    {
        WriteFixed(value);
    }
    void WriteBoolean(bool value)
    {
        WriteFixed<uint8_t>(value ? 1 : 0);
    }

    // A value longer than 4,294,967,295 bytes does not fit the 4-byte length: it is refused
    // with a TBriskException that gives its length and the limit, and nothing is written.
    void WriteString32(TStringBuf value)
    {
        WriteLengthPrefixed(value, EWireType::String32);
    }
    void WriteKson32(TStringBuf value)
    {
        WriteLengthPrefixed(value, EWireType::Kson32);
    }

    void WriteVariant8Tag(uint8_t tag)
    {
        WriteFixed(tag);
    }
    void WriteVariant16Tag(uint16_t tag)
    {
        WriteFixed(tag);
    }

    void Flush();
    void Finish();

private:
    TZeroCopyOutputStreamWriter Writer_;

    template <class T>
    K_FORCE_INLINE void WriteFixed(T value)
    {
        Writer_.Write(&value, sizeof(T));
    }

    K_FORCE_INLINE void WriteLengthPrefixed(TStringBuf value, EWireType wireType)
    {
        if (K_UNLIKELY(value.size() > UINT32_MAX)) {
            ThrowTooLong(value.size(), wireType);
        }
        WriteFixed(static_cast<uint32_t>(value.size()));
        Writer_.Write(value.data(), value.size());
    }

    [[noreturn]] static void ThrowTooLong(size_t length, EWireType wireType);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk
