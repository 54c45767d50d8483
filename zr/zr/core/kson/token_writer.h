#pragma once

// Binary KSON token writers over a zero-copy output: the caller names each token (a
// scalar, a bracket, a separator) and the writer appends its bytes straight into the
// block the output lends. TUncheckedKsonTokenWriter writes exactly what it is told;
// TCheckedKsonTokenWriter passes every token through the KSON syntax checker first and
// throws at the first token that would make the output ill-formed (nothing of that token
// is written). Neither adds separators of its own. One thread at a time.

#include "syntax_checker.h"

#include <library/cpp/zr/kson_string/string.h>
#include <library/cpp/zr/kson_string/varint.h>

#include <zr/zr/core/misc/zero_copy_writer.h>

#include <util/generic/strbuf.h>
#include <util/stream/zerocopy_output.h>

#include <cstdint>
#include <cstring>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

//! Binary KSON carries string lengths as signed 32-bit numbers.
inline constexpr int64_t MaxBinaryKsonStringLength = 2147483647;

//! Throws when a string of `length` bytes cannot be written as binary KSON.
void ThrowIfBinaryKsonStringTooLong(size_t length);

////////////////////////////////////////////////////////////////////////////////

class TUncheckedKsonTokenWriter
{
public:
    //! The type and the limit are accepted and not used. Appends nothing.
    explicit TUncheckedKsonTokenWriter(
        IZeroCopyOutput* output,
        EKsonType type = EKsonType::Node,
        int nestingLevelLimit = 256);

    TUncheckedKsonTokenWriter(const TUncheckedKsonTokenWriter&) = delete;
    TUncheckedKsonTokenWriter& operator=(const TUncheckedKsonTokenWriter&) = delete;

    void WriteBinaryBoolean(bool value)
    {
        WriteByte(value ? TrueMarker : FalseMarker);
    }

    void WriteBinaryInt64(int64_t value)
    {
        WriteByte(Int64Marker);
        WriteVarUint(ZigZagEncode64(value), MaxVarUint64Size);
    }

    void WriteBinaryUint64(uint64_t value)
    {
        WriteByte(Uint64Marker);
        WriteVarUint(value, MaxVarUint64Size);
    }

    void WriteBinaryDouble(double value)
    {
        WriteByte(DoubleMarker);
        char bytes[sizeof(double)];
        std::memcpy(bytes, &value, sizeof(double));
        StreamWriter_.Write(bytes, sizeof(bytes));
    }

    //! Throws, writing nothing, for a string of 2^31 bytes or more.
    void WriteBinaryString(TStringBuf value)
    {
        ThrowIfBinaryKsonStringTooLong(value.size());
        WriteByte(StringMarker);
        WriteVarUint(ZigZagEncode32(static_cast<int32_t>(value.size())), MaxVarUint32Size);
        WriteBytes(value);
    }

    void WriteEntity()
    {
        WriteByte('#');
    }

    void WriteBeginMap()
    {
        WriteByte('{');
    }

    void WriteEndMap()
    {
        WriteByte('}');
    }

    void WriteBeginAttributes()
    {
        WriteByte('<');
    }

    void WriteEndAttributes()
    {
        WriteByte('>');
    }

    void WriteBeginList()
    {
        WriteByte('[');
    }

    void WriteEndList()
    {
        WriteByte(']');
    }

    void WriteItemSeparator()
    {
        WriteByte(';');
    }

    void WriteKeyValueSeparator()
    {
        WriteByte('=');
    }

    //! Appends the bytes unchanged, whatever they are.
    void WriteRawNodeUnchecked(TStringBuf value)
    {
        WriteBytes(value);
    }

    //! Whether the current block has `size` bytes free. A caller may then write a run
    //! of tokens in place from Current() and pass the end of the run to Commit; bytes
    //! past that end are not taken.
    bool HasRoom(size_t size) const
    {
        return StreamWriter_.RemainingBytes() >= size;
    }

    char* Current() const
    {
        return StreamWriter_.Current();
    }

    //! Takes the bytes from Current() up to `end`.
    void Commit(const char* end)
    {
        StreamWriter_.Advance(end - StreamWriter_.Current());
    }

    //! Gives the unwritten rest of the current block back to the output.
    void Flush();

private:
    static constexpr char StringMarker = '\x01';
    static constexpr char Int64Marker = '\x02';
    static constexpr char DoubleMarker = '\x03';
    static constexpr char FalseMarker = '\x04';
    static constexpr char TrueMarker = '\x05';
    static constexpr char Uint64Marker = '\x06';

    TZeroCopyOutputStreamWriter StreamWriter_;

    void WriteByte(char byte)
    {
        StreamWriter_.Write(&byte, 1);
    }

    void WriteBytes(TStringBuf bytes)
    {
        if (!bytes.empty()) {
            StreamWriter_.Write(bytes.data(), bytes.size());
        }
    }

    // Encodes in place when the block has room for the longest varint of the value's
    // width, otherwise through a local buffer; the bytes are the same.
    void WriteVarUint(uint64_t value, int maxSize)
    {
        if (StreamWriter_.RemainingBytes() >= static_cast<uint64_t>(maxSize)) {
            StreamWriter_.Advance(WriteVarUint64(StreamWriter_.Current(), value));
        } else {
            char buffer[MaxVarUint64Size];
            StreamWriter_.Write(buffer, WriteVarUint64(buffer, value));
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

class TCheckedKsonTokenWriter
{
public:
    TCheckedKsonTokenWriter(IZeroCopyOutput* output, EKsonType type = EKsonType::Node, int nestingLevelLimit = 256);

    TCheckedKsonTokenWriter(const TCheckedKsonTokenWriter&) = delete;
    TCheckedKsonTokenWriter& operator=(const TCheckedKsonTokenWriter&) = delete;

    void WriteBinaryBoolean(bool value)
    {
        Checker_.OnNonStringValue(EKsonItemType::BooleanValue);
        Writer_.WriteBinaryBoolean(value);
    }

    void WriteBinaryInt64(int64_t value)
    {
        Checker_.OnNonStringValue(EKsonItemType::Int64Value);
        Writer_.WriteBinaryInt64(value);
    }

    void WriteBinaryUint64(uint64_t value)
    {
        Checker_.OnNonStringValue(EKsonItemType::Uint64Value);
        Writer_.WriteBinaryUint64(value);
    }

    void WriteBinaryDouble(double value)
    {
        Checker_.OnNonStringValue(EKsonItemType::DoubleValue);
        Writer_.WriteBinaryDouble(value);
    }

    //! A string of 2^31 bytes or more is refused before the checker sees it.
    void WriteBinaryString(TStringBuf value)
    {
        ThrowIfBinaryKsonStringTooLong(value.size());
        Checker_.OnStringValue();
        Writer_.WriteBinaryString(value);
    }

    void WriteEntity()
    {
        Checker_.OnNonStringValue(EKsonItemType::EntityValue);
        Writer_.WriteEntity();
    }

    void WriteBeginMap()
    {
        Checker_.OnBeginMap();
        Writer_.WriteBeginMap();
    }

    void WriteEndMap()
    {
        Checker_.OnEndMap();
        Writer_.WriteEndMap();
    }

    void WriteBeginAttributes()
    {
        Checker_.OnBeginAttributes();
        Writer_.WriteBeginAttributes();
    }

    void WriteEndAttributes()
    {
        Checker_.OnEndAttributes();
        Writer_.WriteEndAttributes();
    }

    void WriteBeginList()
    {
        Checker_.OnBeginList();
        Writer_.WriteBeginList();
    }

    void WriteEndList()
    {
        Checker_.OnEndList();
        Writer_.WriteEndList();
    }

    void WriteItemSeparator()
    {
        Checker_.OnItemSeparator();
        Writer_.WriteItemSeparator();
    }

    void WriteKeyValueSeparator()
    {
        Checker_.OnKeyValueSeparator();
        Writer_.WriteKeyValueSeparator();
    }

    void Flush()
    {
        Writer_.Flush();
    }

private:
    NDetail::TKsonSyntaxChecker Checker_;
    TUncheckedKsonTokenWriter Writer_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
