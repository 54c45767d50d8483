/*
 * Checks hexadecimal output by printing into a string, and the padding helper by logging each
 * write it makes.
 */
#include <util/stream/format.h>

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <vector>

namespace {
template <class T>
TString Print(const T& value)
{
    TString s;
    TStringOutput out(s);
    out << value;
    return s;
}

class TWriteCounter : public IOutputStream
{
public:
    std::vector<std::string> Writes;

protected:
    void DoWrite(const void* buf, size_t len) override
    {
        Writes.emplace_back(static_cast<const char*>(buf), len);
    }
};
}

TEST(Hex, Flags)
{
    EXPECT_EQ(Print(Hex(0xABu)), "AB");
    EXPECT_EQ(Print(Hex(0xABu, HF_FULL)), "000000AB");
    EXPECT_EQ(Print(Hex(0xABu, HF_ADDX)), "0xAB");
    EXPECT_EQ(Print(Hex(0xABu, HF_FULL | HF_ADDX)), "0x000000AB");
    EXPECT_EQ(Print(Hex(0u)), "0");
    EXPECT_EQ(Print(Hex(0xFFFFFFFFu, HF_FULL)), "FFFFFFFF");
    // The width follows the type, not the value: 8 bytes mean 16 digits, so the 4 digits get 12
    // zeros in front.
    EXPECT_EQ(Print(Hex(uint64_t(0x1234), HF_FULL)), "0000000000001234");
    // A one-byte type prints as a number, not as a character.
    EXPECT_EQ(Print(Hex(uint8_t(0xA), HF_FULL)), "0A");
}

TEST(WriteChars, OneWrite)
{
    TWriteCounter out;
    // A count of 0 must not cause even an empty write.
    NFormatPrivate::WriteChars(out, 'z', 0);
    EXPECT_TRUE(out.Writes.empty());
    NFormatPrivate::WriteChars(out, 'z', 3);
    // 1000 exceeds the 256-byte stack array, so this takes the other branch and must still arrive
    // as one write.
    NFormatPrivate::WriteChars(out, '-', 1000);
    ASSERT_EQ(out.Writes.size(), 2u);
    EXPECT_EQ(out.Writes[0], "zzz");
    EXPECT_EQ(out.Writes[1], std::string(1000, '-'));
}
