/*
 * Checks SafeIntegerCast from both sides: values the target can hold come back unchanged, and the
 * others throw TBadCastException with an exact text. CastError turns each refusal into a string,
 * so the second test is a table of got and expected texts. EXPECT_EQ does not stop at a mismatch,
 * so one run reports every differing row.
 */
#include <util/system/testing/source_lines.h>
#include <util/generic/cast.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {
// From is deduced, so the argument's own type picks the source type quoted in the message. A cast
// that succeeds yields "no error", which then fails the row's comparison.
template <class To, class From>
TString CastError(From value)
{
    try {
        SafeIntegerCast<To>(value);
    } catch (const TBadCastException& e) {
        // The expected texts hold N where the line number stands, so they survive shifted lines in
        // cast.h.
        return ::NTesting::MaskSourceLines(e.what());
    }
    return "no error";
}
}

TEST(SafeIntegerCast, ValuesThatFit)
{
    EXPECT_EQ(SafeIntegerCast<int>(0ul), 0);
    EXPECT_EQ(SafeIntegerCast<int>(2147483647ul), 2147483647);
    EXPECT_EQ(SafeIntegerCast<unsigned>(4294967295ul), 4294967295u);
    EXPECT_EQ(SafeIntegerCast<long>(-1), -1);
    EXPECT_EQ(SafeIntegerCast<short>(-32768), -32768);
    EXPECT_EQ(SafeIntegerCast<unsigned long>(std::numeric_limits<unsigned>::max()), 4294967295ul);
    EXPECT_EQ(SafeIntegerCast<uint8_t>(255), 255);
}

// The texts quote the source type, the value and the target type after the location.
TEST(SafeIntegerCast, RefusedValues)
{
    const TString loc = "util/generic/cast.h:";
    struct TRow
    {
        TString Got;
        TString Expected;
    };
    // For positive sources the wrapped result decides the wording: 6442450944 keeps low 32 bits
    // 2147483648, negative as int, while 4294967301 keeps 5 and is plain loss of data.
    const TRow rows[] = {
        {CastError<int>(size_t(1) << 31), loc + "N: Conversion 'unsigned long{2147483648}' to 'int', positive value converted to negative"},
        {CastError<int>(size_t(1) << 32), loc + "N: Conversion 'unsigned long{4294967296}' to 'int', loss of data"},
        {CastError<int>((size_t(1) << 32) + 5), loc + "N: Conversion 'unsigned long{4294967301}' to 'int', loss of data"},
        {CastError<int>((size_t(1) << 32) + (size_t(1) << 31)), loc + "N: Conversion 'unsigned long{6442450944}' to 'int', positive value converted to negative"},
        {CastError<unsigned>(size_t(1) << 32), loc + "N: Conversion 'unsigned long{4294967296}' to 'unsigned int', loss of data"},
        {CastError<unsigned>(-1), loc + "N: Conversion 'int{-1}' to 'unsigned int', negative value converted to unsigned"},
        {CastError<unsigned long>(-1L), loc + "N: Conversion 'long{-1}' to 'unsigned long', negative value converted to unsigned"},
        {CastError<short>(70000), loc + "N: Conversion 'int{70000}' to 'short', loss of data"},
        {CastError<short>(-70000), loc + "N: Conversion 'int{-70000}' to 'short', loss of data"},
        {CastError<short>(40000), loc + "N: Conversion 'int{40000}' to 'short', positive value converted to negative"},
        {CastError<int>(4294967295u), loc + "N: Conversion 'unsigned int{4294967295}' to 'int', positive value converted to negative"},
        {CastError<unsigned short>(65536u), loc + "N: Conversion 'unsigned int{65536}' to 'unsigned short', loss of data"},
    };
    for (const TRow& row : rows) {
        EXPECT_EQ(row.Got, row.Expected);
    }
}
