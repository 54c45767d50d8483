#include <util/generic/bitops.h>
#include <util/generic/string.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// len bytes in a heap block of exactly that size, so that a read past them is caught
// under AddressSanitizer. seed varies the bytes between calls.
std::unique_ptr<char[]> Bytes(size_t len, size_t seed)
{
    auto bytes = std::make_unique<char[]>(len);
    for (size_t i = 0; i < len; ++i) {
        bytes[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    }
    return bytes;
}

// A standard string of size bytes in capacity for at least capacity bytes; two calls
// with the same arguments give equal strings with equal capacities.
std::string Prefilled(size_t size, size_t capacity)
{
    std::string s;
    s.reserve(capacity);
    for (size_t i = 0; i < size; ++i) {
        s.push_back(static_cast<char>('A' + i % 26));
    }
    return s;
}

// Same bytes, a terminating zero, same capacity.
void ExpectSame(const TString& s, std::string_view expected, size_t capacity)
{
    ASSERT_EQ(std::string_view(s.data(), s.size()), expected);
    ASSERT_EQ(s.c_str()[s.size()], '\0');
    ASSERT_EQ(s.capacity(), capacity);
}

} // namespace

TEST(TStringOutput, WritesOfEveryLengthAroundTheCapacity)
{
    // Each short length at each spare capacity from a few bytes too little to a few
    // bytes too much, after an empty and after a non-empty start.
    for (const size_t size : {size_t(0), size_t(5), size_t(40)}) {
        for (size_t len = 0; len <= 40; ++len) {
            for (size_t spare = len > 3 ? len - 3 : 0; spare <= len + 3; ++spare) {
                SCOPED_TRACE(testing::Message() << "size " << size << ", length " << len << ", spare " << spare);
                TString s(Prefilled(size, size + spare));
                std::string expected = Prefilled(size, size + spare);
                const auto bytes = Bytes(len, size + spare);
                TStringOutput out(s);
                out.Write(bytes.get(), len);
                out.Write('|');
                expected.append(bytes.get(), len);
                expected.push_back('|');
                ExpectSame(s, expected, expected.capacity());
                if (HasFatalFailure()) {
                    return; // the rest of the run would differ too
                }
            }
        }
    }
}

TEST(TStringOutput, KeepsWhatTheStringSharesAndWhatItPointsInto)
{
    enum class EOp
    {
        Write,
        WriteC,
        Next,
        AppendItself,
    };
    struct TCase
    {
        const char* Name;
        EOp Op;
        size_t Size;
        size_t Capacity;
        bool Shared;
    };
    const TCase cases[] = {
        {"short write, shared, room", EOp::Write, 20, 64, true},
        {"short write, shared, full", EOp::Write, 32, 32, true},
        {"long write, shared", EOp::Write, 20, 200, true},
        {"char, shared, room", EOp::WriteC, 20, 64, true},
        {"char, shared, full", EOp::WriteC, 30, 30, true},
        {"char, shared, small", EOp::WriteC, 3, 3, true},
        {"lend, shared, room", EOp::Next, 20, 64, true},
        {"lend, shared, full", EOp::Next, 32, 32, true},
        {"lend, shared, small", EOp::Next, 3, 20, true},
        {"lend, shared, odd capacity", EOp::Next, 50, 80, true},
        {"itself, room", EOp::AppendItself, 20, 64, false},
        {"itself, full", EOp::AppendItself, 32, 32, false},
        {"itself, shared", EOp::AppendItself, 20, 64, true},
        {"itself, small", EOp::AppendItself, 3, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TString s(Prefilled(c.Size, c.Capacity));
        TString plain(Prefilled(c.Size, c.Capacity));
        std::optional<TString> copy;
        std::optional<TString> plainCopy;
        if (c.Shared) {
            copy = s;
            plainCopy = plain;
        }
        const TString before(s.data(), s.size());
        TStringOutput out(s);
        const auto bytes = Bytes(25, 0);
        switch (c.Op) {
            case EOp::Write:
                out.Write(bytes.get(), 25);
                plain.append(bytes.get(), 25);
                break;
            case EOp::WriteC:
                out.Write('+');
                plain.append('+');
                break;
            case EOp::Next: {
                // The lent space ends at the capacity the string had, whether it was
                // shared or not; the shared bytes are copied first.
                const size_t capacity = plain.size() == plain.capacity() ? FastClp2(plain.capacity() + 16) : plain.capacity();
                char* p = nullptr;
                const size_t lent = out.Next(&p);
                ASSERT_EQ(lent, capacity - c.Size);
                EXPECT_EQ(p, s.data() + c.Size);
                p[0] = '<';
                p[lent - 1] = '>';
                out.Undo(lent - 1);
                plain.append('<');
                break;
            }
            case EOp::AppendItself:
                out.Write(s.data(), s.size());
                plain.append(std::string(plain.data(), plain.size()));
                break;
        }
        EXPECT_EQ(s, plain);
        EXPECT_EQ(s.c_str()[s.size()], '\0');
        if (c.Shared) {
            EXPECT_EQ(*copy, before);
            EXPECT_EQ(*plainCopy, before);
        }
        if (c.Op != EOp::Next) {
            // Written as the string's own append writes: the same capacity.
            EXPECT_EQ(s.capacity(), plain.capacity());
        }
    }
}

TEST(TStringOutput, MixedCallsMatchTheStringsOwnOperations)
{
    // The same calls go to a TStringOutput and, through the string's own members,
    // to a second string: lending grows a full string to the next power of two of its
    // capacity plus 16 and lends up to the capacity. Copies taken along the way share
    // the representation and must not change.
    std::mt19937_64 rng(20261217);
    for (int run = 0; run < 40; ++run) {
        const size_t start = rng() % 50;
        const size_t capacity = start + rng() % 20;
        const bool empty = run % 4 == 0; // the shared empty representation
        TString s = empty ? TString() : TString(Prefilled(start, capacity));
        TString expected = empty ? TString() : TString(Prefilled(start, capacity));
        std::vector<std::pair<TString, std::string>> copies;
        std::vector<TString> expectedCopies;
        TStringOutput out(s);
        for (int step = 0; step < 200; ++step) {
            SCOPED_TRACE(testing::Message() << "run " << run << ", step " << step);
            const unsigned op = rng() % 10;
            if (op < 4) {
                const size_t len = rng() % 8 == 0 ? rng() % 300 : rng() % 41;
                const auto bytes = Bytes(len, step);
                out.Write(bytes.get(), len);
                if (len) { // an empty write calls nothing, so a shared string stays shared
                    expected.append(bytes.get(), len);
                }
            } else if (op < 6) {
                const char c = static_cast<char>('a' + step % 26);
                out.Write(c);
                expected.append(c);
            } else if (op < 9) {
                if (expected.size() == expected.capacity()) {
                    expected.reserve(FastClp2(expected.capacity() + 16));
                }
                const size_t previous = expected.size();
                expected.ReserveAndResize(expected.capacity());
                const size_t lendable = expected.size() - previous;

                char* p = nullptr;
                const size_t lent = out.Next(&p);
                ASSERT_EQ(lent, lendable);
                ASSERT_EQ(p, s.data() + previous);
                // Fills small lent blocks up to the capacity at times; keeps the
                // strings short otherwise.
                const size_t keep = lent <= 64 && rng() % 2 ? lent : rng() % (std::min<size_t>(lent, 40) + 1);
                for (size_t i = 0; i < keep; ++i) {
                    p[i] = static_cast<char>('0' + (i + step) % 10);
                    expected.begin()[previous + i] = p[i];
                }
                out.Undo(lent - keep);
                expected.resize(previous + keep);
            } else {
                copies.emplace_back(s, std::string(s.data(), s.size()));
                expectedCopies.push_back(expected);
            }
            ExpectSame(s, expected, expected.capacity());
            if (HasFatalFailure()) {
                return; // the rest of the run would differ too
            }
        }
        for (const auto& [copy, snapshot] : copies) {
            EXPECT_EQ(std::string(copy.data(), copy.size()), snapshot);
        }
    }
}

TEST(TStringOutput, MovedStreamWritesToTheSameString)
{
    TString s;
    TStringOutput first(s);
    first.Write("ab", 2);
    TStringOutput moved(std::move(first));
    moved.Write("cd", 2);
    moved.Write('e');
    EXPECT_EQ(s, "abcde");
}

TEST(TStringOutput, ImpossibleLengthThrowsAndLeavesTheString)
{
    // size + length wraps around: nothing may be written in place.
    for (const size_t room : {size_t(0), size_t(10)}) {
        TString s(Prefilled(6, 6 + room));
        TStringOutput out(s);
        const char byte = 'x';
        EXPECT_THROW(out.Write(&byte, SIZE_MAX - 3), std::length_error);
        EXPECT_EQ(s, "ABCDEF");
    }
}
