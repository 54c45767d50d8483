/*
 * Checks the TString helpers on protobuf's wrapper messages: binary content must survive
 * serialising and parsing, and malformed, oversized and empty inputs must give the expected
 * result.
 */
#include "tstring.h"

#include <google/protobuf/wrappers.pb.h>

#include <gtest/gtest.h>

#include <limits>

namespace {
TEST(TProtoTString, RoundTrip)
{
    google::protobuf::BytesValue message;
    // The explicit length keeps the zero byte, where a plain literal would end.
    message.set_value(std::string("a\0\xff", 3));
    const TString bytes = NProtoBuf::SerializeToTString(message);
    // 0x0a is the tag of field 1 with a length-delimited value, 0x03 the length. The literal is
    // split because "\x03a" would be read as the single escape 0x3a.
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), std::string("\x0a\x03"
                                                                   "a\0\xff",
                                                           5));

    TString into;
    ASSERT_TRUE(NProtoBuf::SerializeToTString(message, &into));
    EXPECT_EQ(into, bytes);

    google::protobuf::BytesValue parsed;
    ASSERT_TRUE(NProtoBuf::ParseFromTString(parsed, bytes));
    EXPECT_EQ(parsed.value(), message.value());
    // Fields convert to TString and back implicitly.
    const TString value = parsed.value();
    EXPECT_EQ(value.size(), 3u);
}

TEST(TProtoTString, ParseFailures)
{
    google::protobuf::StringValue message;
    // Invalid UTF-8 in a proto3 string field.
    EXPECT_FALSE(NProtoBuf::ParseFromTString(message, TStringBuf("\x0a\x02\xc3\x28", 4)));
    // Truncated length.
    EXPECT_FALSE(NProtoBuf::ParseFromTString(message, TStringBuf("\x0a\x05"
                                                                 "ab",
                                                          4)));
    // Too large for the runtime's int sizes: refused before reading.
    const char byte = 0;
    // The view claims 2147483648 bytes over a single real one.
    EXPECT_FALSE(NProtoBuf::ParseFromTString(
        message, TStringBuf(&byte, static_cast<size_t>(std::numeric_limits<int>::max()) + 1)));
    // Empty input is a valid message with its fields at their defaults, and parsing clears what
    // the failed attempts left.
    EXPECT_TRUE(NProtoBuf::ParseFromTString(message, TStringBuf()));
    EXPECT_EQ(message.value(), "");
}
}
