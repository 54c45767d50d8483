/*
 * Encodes scalars as one marker byte followed by a varint, and for strings also the raw bytes.
 * Signed numbers and string lengths are zigzag-encoded first; unsigned numbers are not. The
 * narrower overloads widen or wrap their argument and forward to the int64_t, uint64_t or
 * TStringBuf one. Small fixed-size results are built on the stack and copied, while strings are
 * written straight into shared memory.
 */
#include "convert.h"
#include "varint.h"

#include <library/cpp/zr/memory/ref.h>

#include <cstring>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

namespace {

struct TConvertStringToKsonStringTag
{ };

constexpr char StringMarker = '\x01';
constexpr char Int64Marker = '\x02';
constexpr char Uint64Marker = '\x06';

} // namespace

TKsonString ConvertToKsonString(int64_t value)
{
    char buffer[1 + MaxVarUint64Size];
    buffer[0] = Int64Marker;
    // 300 becomes 600 by zigzag and is written as D8 04 after the marker, while -1 becomes 1 and
    // takes a single byte.
    int size = 1 + WriteVarUint64(buffer + 1, ZigZagEncode64(value));
    return TKsonString(TStringBuf(buffer, size), EKsonType::Node);
}

TKsonString ConvertToKsonString(int32_t value)
{
    return ConvertToKsonString(static_cast<int64_t>(value));
}

TKsonString ConvertToKsonString(uint64_t value)
{
    char buffer[1 + MaxVarUint64Size];
    buffer[0] = Uint64Marker;
    int size = 1 + WriteVarUint64(buffer + 1, value);
    return TKsonString(TStringBuf(buffer, size), EKsonType::Node);
}

TKsonString ConvertToKsonString(uint32_t value)
{
    return ConvertToKsonString(static_cast<uint64_t>(value));
}

TKsonString ConvertToKsonString(TStringBuf value)
{
    // Reserves the longest possible length prefix, as its real size is known only once written.
    // Every byte that is later exposed gets written below, so clearing the storage is unnecessary.
    auto buffer = TSharedMutableRef::Allocate<TConvertStringToKsonStringTag>(
        value.size() + 1 + MaxVarUint64Size,
        /*initializeStorage*/ false);
    char* begin = buffer.Begin();
    char* current = begin;
    *current++ = StringMarker;
    current += WriteVarUint64(current, ZigZagEncode64(static_cast<int64_t>(value.size())));
    if (!value.empty()) {
        std::memcpy(current, value.data(), value.size());
        current += value.size();
    }
    // The ref covers just the written bytes, 5 for "xyz"; the holder keeps the whole allocation
    // alive without another copy.
    return TKsonString(TSharedRef(begin, current - begin, buffer.GetHolder()), EKsonType::Node);
}

TKsonString ConvertToKsonString(const TString& value)
{
    return ConvertToKsonString(TStringBuf(value));
}

TKsonString ConvertToKsonString(const char* value)
{
    return ConvertToKsonString(TStringBuf(value));
}

TKsonString ConvertToKsonString(TInstant value)
{
    // The temporary text lives until the end of this full expression, by which time its bytes have
    // been copied.
    return ConvertToKsonString(TStringBuf(value.ToString()));
}

TKsonString ConvertToKsonString(TGuid value)
{
    char buffer[1 + MaxVarUint64Size + MaxGuidStringSize];
    // The text is formatted aside first because its length has to precede it in the output.
    char guidText[MaxGuidStringSize];
    char* guidEnd = WriteGuidToBuffer(guidText, value);
    auto guidSize = guidEnd - guidText;
    char* current = buffer;
    *current++ = StringMarker;
    current += WriteVarUint64(current, ZigZagEncode64(guidSize));
    std::memcpy(current, guidText, guidSize);
    current += guidSize;
    return TKsonString(TStringBuf(buffer, current - buffer), EKsonType::Node);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
