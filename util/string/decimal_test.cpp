#include <util/string/decimal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {
// The values around every change of digit count (9, 10, 99, 100, ...) that T holds,
// with their negatives, zero and both extremes.
template <class T>
std::vector<T> BoundaryValues()
{
    std::vector<T> values = {T{0}, T{1}, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
    using TLimits = std::numeric_limits<T>;
    for (uint64_t power = 10; power - 1 <= static_cast<uint64_t>(TLimits::max()); power *= 10) {
        for (uint64_t v : {power - 1, power, power + 1}) {
            if (v <= static_cast<uint64_t>(TLimits::max())) {
                values.push_back(static_cast<T>(v));
                if constexpr (TLimits::is_signed) {
                    values.push_back(static_cast<T>(-static_cast<T>(v)));
                }
            }
        }
        if (power > static_cast<uint64_t>(TLimits::max()) / 10) {
            break;
        }
    }
    return values;
}

// FormatDecimal's text of `value`, checking that no byte past it was touched.
template <class T>
std::string Formatted(T value)
{
    char buffer[MaxDecimalLength + 4];
    std::fill(std::begin(buffer), std::end(buffer), '#');
    const size_t length = FormatDecimal(value, buffer);
    EXPECT_LE(length, MaxDecimalLength);
    for (size_t i = length; i < sizeof(buffer); ++i) {
        EXPECT_EQ(buffer[i], '#') << "byte " << i << " past the text of " << +value;
    }
    return std::string(buffer, length);
}

template <class T>
std::string Expected(T value)
{
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
}

template <class T>
void ExpectBoundariesMatchToChars()
{
    for (T value : BoundaryValues<T>()) {
        EXPECT_EQ(Formatted(value), Expected(value)) << +value;
    }
}
}

TEST(FormatDecimal, DigitCountBoundariesOfEveryWidth)
{
    ExpectBoundariesMatchToChars<int8_t>();
    ExpectBoundariesMatchToChars<uint8_t>();
    ExpectBoundariesMatchToChars<int16_t>();
    ExpectBoundariesMatchToChars<uint16_t>();
    ExpectBoundariesMatchToChars<int32_t>();
    ExpectBoundariesMatchToChars<uint32_t>();
    ExpectBoundariesMatchToChars<int64_t>();
    ExpectBoundariesMatchToChars<uint64_t>();
    ExpectBoundariesMatchToChars<long long>();
    ExpectBoundariesMatchToChars<unsigned long long>();
}

TEST(FormatDecimal, Extremes)
{
    EXPECT_EQ(Formatted(0), "0");
    EXPECT_EQ(Formatted(-1), "-1");
    EXPECT_EQ(Formatted(std::numeric_limits<int32_t>::min()), "-2147483648");
    EXPECT_EQ(Formatted(std::numeric_limits<uint32_t>::max()), "4294967295");
    EXPECT_EQ(Formatted(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(Formatted(std::numeric_limits<int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(Formatted(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
    // The parts of eight digits keep their inner zeros.
    EXPECT_EQ(Formatted(uint64_t{10000000000000000000u}), "10000000000000000000");
    EXPECT_EQ(Formatted(uint64_t{1000000000100000001u}), "1000000000100000001");
    EXPECT_EQ(Formatted(uint32_t{4000000007u}), "4000000007");
}

TEST(FormatDecimal, MatchesToCharsAcrossMagnitudes)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // A random shift spreads the values over all digit counts.
        const uint64_t u = rng() >> (rng() % 64);
        ASSERT_EQ(Formatted(u), Expected(u));
        const auto s = static_cast<int64_t>(u);
        ASSERT_EQ(Formatted(s), Expected(s));
        const auto s32 = static_cast<int32_t>(u);
        ASSERT_EQ(Formatted(s32), Expected(s32));
    }
}
