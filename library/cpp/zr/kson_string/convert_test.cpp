/*
 * Pins the exact bytes of the scalar encoders and of the varint and zigzag helpers beneath them.
 * Expected values are literal, so a change of marker, byte order or length encoding fails here
 * even if encoding and decoding still agree with each other. The cases concentrate on limits:
 * zero, sign changes, the extremes of each type and the step from one varint byte to two.
 */
#include "convert.h"
#include "varint.h"

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <limits>

namespace NZR::NKson {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TConvertToKsonStringTest, ScalarBytes)
{
    struct TCase
    {
        TKsonString Str;
        TStringBuf Bytes;
    };
    // Expected bytes holding a zero need an explicit length, as a plain literal would end at it.
    // Literals are split after a hex escape when the text goes on with hex digits, which the
    // escape would otherwise swallow. String lengths are zigzag-encoded and so appear doubled: the
    // 27 characters of the instant give 54, or 0x36, and the 12 of the GUID give 0x18.
    TCase cases[] = {
        {ConvertToKsonString(int64_t(0)), TStringBuf("\x02\x00", 2)},
        {ConvertToKsonString(int64_t(-1)), "\x02\x01"},
        {ConvertToKsonString(int64_t(300)), "\x02\xD8\x04"},
        {ConvertToKsonString(int64_t(-300)), "\x02\xD7\x04"},
        {ConvertToKsonString(std::numeric_limits<int64_t>::max()), "\x02\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
        {ConvertToKsonString(int32_t(-1)), "\x02\x01"},
        {ConvertToKsonString(uint64_t(300)), "\x06\xAC\x02"},
        {ConvertToKsonString(std::numeric_limits<uint64_t>::max()), "\x06\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
        {ConvertToKsonString(uint32_t(5)), "\x06\x05"},
        {ConvertToKsonString(TStringBuf("xyz")), "\x01\x06xyz"},
        {ConvertToKsonString(TString("xyz")), "\x01\x06xyz"},
        {ConvertToKsonString("xyz"), "\x01\x06xyz"},
        {ConvertToKsonString(TStringBuf()), TStringBuf("\x01\x00", 2)},
        {ConvertToKsonString(TInstant::MicroSeconds(1614834367000008)), "\x01\x36"
                                                                        "2021-03-04T05:06:07.000008Z"},
        {ConvertToKsonString(TGuid(1, 2, 3, 0xabcdef)), "\x01\x18"
                                                        "abcdef-3-2-1"},
        {ConvertToKsonString(TGuid()), "\x01\x0E"
                                       "0-0-0-0"},
    };
    for (const auto& testCase : cases) {
        // Fatal, because reading the bytes or the type of a null string aborts.
        ASSERT_TRUE(testCase.Str);
        EXPECT_EQ(testCase.Str.AsStringBuf(), testCase.Bytes);
        EXPECT_EQ(testCase.Str.GetType(), EKsonType::Node);
    }
}

TEST(TConvertToKsonStringTest, LongGuidAndString)
{
    TGuid guid(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff);
    auto str = ConvertToKsonString(guid);
    // The longest GUID text has 35 characters, and 70 is 0x46, so its length still fits one varint
    // byte.
    EXPECT_EQ(str.AsStringBuf(), "\x01\x46"
                                 "ffffffff-ffffffff-ffffffff-ffffffff");

    TString text(200, 'q');
    auto encoded = ConvertToKsonString(text);
    // A length of 200 doubles to 400, which needs two varint bytes: 400 is 3 * 128 + 16, giving
    // 0x90 and 0x03. With the marker that makes 1 + 2 + 200 bytes.
    ASSERT_EQ(encoded.AsStringBuf().size(), 203u);
    EXPECT_EQ(encoded.AsStringBuf().substr(0, 3), "\x01\x90\x03");
    EXPECT_EQ(encoded.AsStringBuf().substr(3), text);
}

TEST(TVarIntTest, ZigZagAndVarint)
{
    struct TZigZagCase
    {
        int64_t Value;
        uint64_t Encoded;
    };
    // Values alternate in sign as the code grows, so the two extremes of int64_t land on the two
    // largest codes.
    TZigZagCase zigZag[] = {
        {0, 0},
        {-1, 1},
        {1, 2},
        {-2, 3},
        {2, 4},
        {std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<uint64_t>::max() - 1},
    };
    for (const auto& testCase : zigZag) {
        EXPECT_EQ(ZigZagEncode64(testCase.Value), testCase.Encoded);
        EXPECT_EQ(ZigZagDecode64(testCase.Encoded), testCase.Value);
    }
    EXPECT_EQ(ZigZagEncode32(-1), 1u);
    EXPECT_EQ(ZigZagEncode32(std::numeric_limits<int32_t>::min()), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(ZigZagDecode32(std::numeric_limits<uint32_t>::max()), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ZigZagDecode32(4), 2);

    struct TVarintCase
    {
        uint64_t Value;
        TStringBuf Bytes;
    };
    // 127 is the last value to fit one byte; 128 sets the continuation bit and needs a second. The
    // largest value takes ten bytes.
    TVarintCase varints[] = {
        {0, TStringBuf("\x00", 1)},
        {1, "\x01"},
        {127, "\x7F"},
        {128, "\x80\x01"},
        {300, "\xAC\x02"},
        {std::numeric_limits<uint64_t>::max(), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
    };
    for (const auto& testCase : varints) {
        char buffer[MaxVarUint64Size];
        int size = WriteVarUint64(buffer, testCase.Value);
        EXPECT_EQ(TStringBuf(buffer, size), testCase.Bytes);

        // The stream overload must produce the same bytes as the buffer one and return the same
        // count.
        TStringStream stream;
        EXPECT_EQ(WriteVarUint64(&stream, testCase.Value), static_cast<int>(testCase.Bytes.size()));
        EXPECT_EQ(stream.Str(), testCase.Bytes);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
