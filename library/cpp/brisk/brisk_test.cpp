/*
 * Checks the Brisk writer and parser against exact bytes, against each other, and on broken input.
 * Two in-memory streams lend blocks of chosen sizes, so that values can be made to straddle block
 * borders at will. Written runs a writing function and returns the bytes; the round trip feeds
 * such bytes back through the parser and compares values and byte counts. The failure tests
 * compare the full error text with the source line number replaced by N. The memory test runs in a
 * child process, because it lowers a limit of the whole process.
 */
#include "brisk.h"
#include "brisk_test_helpers.h"

#include <util/system/testing/run_child.h>
#include <util/system/testing/source_lines.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace NBrisk {
namespace {

using NTesting::BriskErrorOf;

////////////////////////////////////////////////////////////////////////////////

// Lends the bytes of a string in blocks of the given sizes (the last size repeats).
class TBlockInput
    : public IZeroCopyInput
{
public:
    // At least one block size is needed, and sizes must be above zero, since a block of length 0
    // means the end of the input. The bytes are not copied, so the string must outlive this
    // object.
    TBlockInput(TStringBuf data, std::vector<size_t> blockSizes)
        : Data_(data)
        , BlockSizes_(std::move(blockSizes))
    { }

    // Counts the requests, including those answered with the end of the input, so a test can tell
    // whether a finished input was asked again.
    int Calls = 0;

private:
    TStringBuf Data_;
    std::vector<size_t> BlockSizes_;
    size_t Index_ = 0;

    size_t DoNext(const void** ptr, size_t len) override
    {
        ++Calls;
        // The index is held at the last entry once the list runs out: sizes {3, 5} give blocks of
        // 3, 5, 5, 5 and so on.
        const size_t blockSize = BlockSizes_[std::min(Index_, BlockSizes_.size() - 1)];
        ++Index_;
        // The smallest of the caller's limit, the planned size and what is left. With no data left
        // this is 0, which tells the parser that the stream has ended.
        const size_t n = std::min({len, blockSize, Data_.size()});
        *ptr = Data_.data();
        Data_.Skip(n);
        return n;
    }
};

// Lends writable blocks of one fixed size at the end of a string.
class TBlockOutput
    : public IZeroCopyOutput
{
public:
    explicit TBlockOutput(size_t blockSize)
        : BlockSize_(blockSize)
    { }

    // While a writer is active this also contains the unused end of the lent block. It equals the
    // bytes written once the writer has flushed.
    std::string Data;

private:
    const size_t BlockSize_;

    size_t DoNext(void** ptr) override
    {
        // The string grows first and the pointer is taken afterwards, because resize may move the
        // bytes. A pointer to an earlier block is not valid after this call.
        Data.resize(Data.size() + BlockSize_);
        *ptr = Data.data() + Data.size() - BlockSize_;
        return BlockSize_;
    }

    void DoUndo(size_t len) override
    {
        // The unused bytes are at the end of the last block, so cutting the string there leaves
        // exactly what was written. With a block of 16 and 2 bytes used, 14 are cut.
        Data.resize(Data.size() - len);
    }
};

std::string Hex(TStringBuf bytes)
{
    std::string result;
    // The unsigned type matters: a negative char would be widened with its sign, and 0xFF would
    // print as FFFFFFFF.
    for (unsigned char c : bytes) {
        // Room for a space, two digits and the terminating zero.
        char part[4];
        std::snprintf(part, sizeof(part), result.empty() ? "%02X" : " %02X", c);
        result += part;
    }
    return result;
}

std::string Written(const std::function<void(TUncheckedBriskWriter&)>& write, size_t blockSize = 4096)
{
    TBlockOutput output(blockSize);
    {
        TUncheckedBriskWriter writer(&output);
        write(writer);
        // Finish is called explicitly because the destructor swallows failures; here they reach
        // the test. The inner scope then ends the writer before the bytes are returned.
        writer.Finish();
    }
    return output.Data;
}

////////////////////////////////////////////////////////////////////////////////

TEST(TUncheckedBriskWriterTest, ExactBytes)
{
    const struct
    {
        std::string Name;
        std::function<void(TUncheckedBriskWriter&)> Write;
        std::string Expected;
    } cases[] = {
        {"string32 row", [](auto& w) { w.WriteString32("row"); }, "03 00 00 00 72 6F 77"},
        {"empty kson32", [](auto& w) { w.WriteKson32(""); }, "00 00 00 00"},
        {"variant16 end tag", [](auto& w) { w.WriteVariant16Tag(65535); }, "FF FF"},
        {"variant8 end tag", [](auto& w) { w.WriteVariant8Tag(255); }, "FF"},
        {"booleans", [](auto& w) { w.WriteBoolean(true); w.WriteBoolean(false); }, "01 00"},
        {"int8", [](auto& w) { w.WriteInt8(-2); }, "FE"},
        {"int16", [](auto& w) { w.WriteInt16(0x0102); }, "02 01"},
        {"int32", [](auto& w) { w.WriteInt32(-1); }, "FF FF FF FF"},
        {"int64", [](auto& w) { w.WriteInt64(0x0102030405060708); }, "08 07 06 05 04 03 02 01"},
        {"uint16", [](auto& w) { w.WriteUint16(0xABCD); }, "CD AB"},
        {"uint32", [](auto& w) { w.WriteUint32(7); }, "07 00 00 00"},
        {"uint64", [](auto& w) { w.WriteUint64(UINT64_MAX); }, "FF FF FF FF FF FF FF FF"},
        {"double", [](auto& w) { w.WriteDouble(1.0); }, "00 00 00 00 00 00 F0 3F"},
        {"absent optional int64", [](auto& w) { w.WriteVariant8Tag(0); }, "00"},
        {"present optional int64",
            [](auto& w) {
                w.WriteVariant8Tag(1);
                w.WriteInt64(42);
            },
            "01 2A 00 00 00 00 00 00 00"},
        {"list of two int8",
            [](auto& w) {
                w.WriteVariant8Tag(0);
                w.WriteInt8(1);
                w.WriteVariant8Tag(0);
                w.WriteInt8(2);
                w.WriteVariant8Tag(EndOfSequenceTag8);
            },
            "00 01 00 02 FF"},
    };
    for (const auto& c : cases) {
        // With blocks of 1 and 3 bytes the wider values do not fit in one block, and 4096 holds
        // any of these cases whole. The bytes must not depend on the block size.
        for (size_t blockSize : {1, 3, 4096}) {
            EXPECT_EQ(Hex(Written(c.Write, blockSize)), c.Expected) << c.Name << ", blocks of " << blockSize;
        }
    }
}

// One value of every operation: written over blocks of every size, read back over input
// blocks of every size.
using TValue = std::variant<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t, uint64_t, double, bool,
    std::string, // string32
    std::pair<std::string, int>, // kson32 (the int tells it apart)
    std::pair<uint8_t, char>, // variant8 tag
    std::pair<uint16_t, char>>; // variant16 tag

// The type held by the variant picks the write operation. Kson32 and the two tags share their C++
// types with string32, uint8 and uint16, so they are wrapped in pairs to be distinct; the second
// member of a pair is not written.
void WriteValue(TUncheckedBriskWriter& writer, const TValue& value)
{
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int8_t>) {
                writer.WriteInt8(v);
            } else if constexpr (std::is_same_v<T, int16_t>) {
                writer.WriteInt16(v);
            } else if constexpr (std::is_same_v<T, int32_t>) {
                writer.WriteInt32(v);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                writer.WriteInt64(v);
            } else if constexpr (std::is_same_v<T, uint8_t>) {
                writer.WriteUint8(v);
            } else if constexpr (std::is_same_v<T, uint16_t>) {
                writer.WriteUint16(v);
            } else if constexpr (std::is_same_v<T, uint32_t>) {
                writer.WriteUint32(v);
            } else if constexpr (std::is_same_v<T, uint64_t>) {
                writer.WriteUint64(v);
            } else if constexpr (std::is_same_v<T, double>) {
                writer.WriteDouble(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                writer.WriteBoolean(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                writer.WriteString32(v);
            } else if constexpr (std::is_same_v<T, std::pair<std::string, int>>) {
                writer.WriteKson32(v.first);
            } else if constexpr (std::is_same_v<T, std::pair<uint8_t, char>>) {
                writer.WriteVariant8Tag(v.first);
            } else {
                writer.WriteVariant16Tag(v.first);
            }
        },
        value);
}

// The stream carries no types, so the expected value serves as the schema: its type picks the
// parse operation, and its content is not used for the bytes.
TValue ReadValueLike(TUncheckedBriskParser& parser, const TValue& like)
{
    return std::visit(
        [&](const auto& v) -> TValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int8_t>) {
                return parser.ParseInt8();
            } else if constexpr (std::is_same_v<T, int16_t>) {
                return parser.ParseInt16();
            } else if constexpr (std::is_same_v<T, int32_t>) {
                return parser.ParseInt32();
            } else if constexpr (std::is_same_v<T, int64_t>) {
                return parser.ParseInt64();
            } else if constexpr (std::is_same_v<T, uint8_t>) {
                return parser.ParseUint8();
            } else if constexpr (std::is_same_v<T, uint16_t>) {
                return parser.ParseUint16();
            } else if constexpr (std::is_same_v<T, uint32_t>) {
                return parser.ParseUint32();
            } else if constexpr (std::is_same_v<T, uint64_t>) {
                return parser.ParseUint64();
            } else if constexpr (std::is_same_v<T, double>) {
                return parser.ParseDouble();
            } else if constexpr (std::is_same_v<T, bool>) {
                return parser.ParseBoolean();
            } else if constexpr (std::is_same_v<T, std::string>) {
                // The copy is needed because the parser's view is valid just until its next call,
                // while the value is compared later.
                return std::string(parser.ParseString32());
            } else if constexpr (std::is_same_v<T, std::pair<std::string, int>>) {
                // The second member is not in the stream. It is taken from the expected value so
                // that comparing whole pairs comes down to comparing the parsed part.
                return std::pair<std::string, int>(std::string(parser.ParseKson32()), v.second);
            } else if constexpr (std::is_same_v<T, std::pair<uint8_t, char>>) {
                return std::pair<uint8_t, char>(parser.ParseVariant8Tag(), v.second);
            } else {
                return std::pair<uint16_t, char>(parser.ParseVariant16Tag(), v.second);
            }
        },
        like);
}

TEST(TUncheckedBriskRoundTripTest, EveryOperationOverEveryBlockSize)
{
    // 716,800 bytes against an initial buffer of 524,288, so gathering this value from small
    // blocks makes the buffer grow.
    const std::string large(700 * 1024, 'x'); // longer than the parser's initial buffer
    const std::vector<TValue> values = {
        int8_t(-128),
        int8_t(127),
        int16_t(-32768),
        int16_t(32767),
        int32_t(INT32_MIN),
        int32_t(INT32_MAX),
        int64_t(INT64_MIN),
        int64_t(INT64_MAX),
        uint8_t(255),
        uint16_t(65535),
        uint32_t(UINT32_MAX),
        uint64_t(UINT64_MAX),
        0.1,
        -0.0,
        std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min(),
        true,
        false,
        std::string(),
        std::string("row"),
        std::string("\0\xFF\n", 3),
        std::pair<std::string, int>("{a=1}", 0),
        std::pair<std::string, int>(large, 1),
        std::pair<uint8_t, char>(0, 0),
        std::pair<uint8_t, char>(255, 0),
        std::pair<uint16_t, char>(1, 0),
        std::pair<uint16_t, char>(65535, 0),
        std::string(large),
    };
    // Written with the default blocks of 4096 bytes. It serves both as the expected output for the
    // other block sizes and as the input for the parser.
    const std::string reference = Written([&](auto& writer) {
        for (const auto& value : values) {
            WriteValue(writer, value);
        }
    });

    // Even the largest block, 1,048,576 bytes, does not hold the whole stream: the two large
    // strings alone take 1,433,600 bytes, so the second one crosses a border.
    for (size_t outputBlock : {1, 2, 3, 7, 1 << 20}) {
        EXPECT_EQ(Written(
                      [&](auto& writer) {
                          for (const auto& value : values) {
                              WriteValue(writer, value);
                          }
                      },
                      outputBlock),
            reference)
            << "output blocks of " << outputBlock;
    }

    // The list {3, 5} starts with 3 and goes on with 5, which shifts the borders against the
    // values. The last entry lends the whole stream as one block, so values are returned in place
    // and the gathering path is not used.
    const std::vector<std::vector<size_t>> inputBlocks = {{1}, {2}, {3}, {5}, {3, 5}, {1 << 30}};
    for (const auto& blocks : inputBlocks) {
        TBlockInput input(reference, blocks);
        TUncheckedBriskParser parser(&input);
        for (size_t index = 0; index < values.size(); ++index) {
            // The values must be read in the order in which they were written, since nothing in
            // the stream marks where one ends and what follows.
            const TValue value = ReadValueLike(parser, values[index]);
            if (const auto* d = std::get_if<double>(&value)) {
                // -0.0 == 0.0: compare the bits.
                EXPECT_EQ(std::signbit(*d), std::signbit(std::get<double>(values[index])));
            }
            // Comparing variants also compares which alternative is held. The test stops at the
            // first mismatch, because later reads could start at a wrong position and would say
            // little.
            ASSERT_TRUE(value == values[index]) << "value #" << index << ", input blocks of " << blocks[0];
        }
        EXPECT_FALSE(parser.HasMoreData());
        // The count covers length prefixes and tags, so after the last value it must equal the
        // size of the whole stream.
        EXPECT_EQ(parser.GetReadBytesCount(), reference.size());
    }
}

TEST(TUncheckedBriskParserTest, ValuesAcrossBlocksAndReadCount)
{
    // The stream is 19 bytes long: 8 for the integer, 4 for the empty string's length, then 4 + 3
    // for "abc".
    const std::string bytes = Written([](auto& w) {
        w.WriteInt64(-5);
        w.WriteString32("");
        w.WriteString32("abc");
    });
    // The integer is gathered from the first two blocks, 3 + 5 = 8 bytes. The third block then
    // lends the remaining 11, so the strings are read in place.
    TBlockInput input(bytes, {3, 5, 100});
    TUncheckedBriskParser parser(&input);
    EXPECT_EQ(parser.GetReadBytesCount(), 0u);
    EXPECT_EQ(parser.ParseInt64(), -5);
    EXPECT_EQ(parser.GetReadBytesCount(), 8u);
    EXPECT_EQ(parser.ParseString32(), "");
    // An empty string still consumes its 4-byte length: 8 + 4 = 12.
    EXPECT_EQ(parser.GetReadBytesCount(), 12u);

    // Asking twice consumes nothing.
    EXPECT_TRUE(parser.HasMoreData());
    EXPECT_TRUE(parser.HasMoreData());
    EXPECT_EQ(parser.GetReadBytesCount(), 12u);
    EXPECT_EQ(parser.ParseString32(), "abc");
    EXPECT_FALSE(parser.HasMoreData());
    EXPECT_FALSE(parser.HasMoreData());
    // 12 + 4 + 3 = 19. Asking for more data at the end of the input does not change the count,
    // although the parser has dropped its last block by then.
    EXPECT_EQ(parser.GetReadBytesCount(), 19u);

    // Once the input has ended it is not asked again.
    const int calls = input.Calls;
    // The parser remembers the end of the input, so this answer comes without another request.
    EXPECT_FALSE(parser.HasMoreData());
    EXPECT_EQ(input.Calls, calls);
}

TEST(TUncheckedBriskParserTest, Failures)
{
    // Shared by the cases that end too early. It makes no difference whether the stream stops in a
    // number, in a length or in a string's bytes.
    const std::string premature = "library/cpp/brisk/brisk.cpp:N: Premature end of stream while parsing Brisk";
    const struct
    {
        std::string Name;
        std::string Input;
        std::function<void(TUncheckedBriskParser&)> Parse;
        std::string Expected;
    } cases[] = {
        {"empty input", "", [](auto& p) { p.ParseInt32(); }, premature},
        {"int64 cut short", std::string("\1\2\3", 3), [](auto& p) { p.ParseInt64(); }, premature},
        {"length 10 with 6 bytes", std::string("\x0A\0\0\0abcdef", 10), [](auto& p) { p.ParseString32(); }, premature},
        {"length cut short", std::string("\x0A\0", 2), [](auto& p) { p.ParseKson32(); }, premature},
        {"boolean 2", "\x02", [](auto& p) { p.ParseBoolean(); },
            "library/cpp/brisk/brisk.cpp:N: Invalid boolean value \"\x02\""},
        {"boolean A", "A", [](auto& p) { p.ParseBoolean(); }, "library/cpp/brisk/brisk.cpp:N: Invalid boolean value \"A\""},
        {"booleans 0 and 1", std::string("\0\1", 2),
            [](auto& p) {
                // The byte 0 must be read as false and 1 as true, which pins the order as well as
                // the accepted values.
                EXPECT_FALSE(p.ParseBoolean());
                EXPECT_TRUE(p.ParseBoolean());
            },
            "no error"},
        {"end tags", "\xFF\xFF\xFF",
            [](auto& p) {
                // The first FF is the 1-byte tag and the next two form the 2-byte tag. The parser
                // returns them as plain numbers and does not treat them as an error.
                EXPECT_EQ(p.ParseVariant8Tag(), 255);
                EXPECT_EQ(p.ParseVariant16Tag(), 65535);
            },
            "no error"},
    };
    for (const auto& c : cases) {
        // Blocks of 1 byte send the wider values through the buffer; 1000 puts the whole input
        // into one block. Both paths must give the same error.
        for (size_t blockSize : {1, 1000}) {
            TBlockInput input(c.Input, {blockSize});
            TUncheckedBriskParser parser(&input);
            EXPECT_EQ(BriskErrorOf([&] { c.Parse(parser); }), c.Expected) << c.Name << ", blocks of " << blockSize;
        }
    }

    // The invalid byte stays consumed, the cut value too.
    const std::string data("\x07\x01\0\0\0", 5);
    TBlockInput input(data, {1});
    TUncheckedBriskParser parser(&input);
    // The byte 07 is neither 0 nor 1. It has been read before it is judged, so the count below is
    // 1.
    EXPECT_THROW(parser.ParseBoolean(), TBriskException);
    EXPECT_EQ(parser.GetReadBytesCount(), 1u);
    // Four bytes are left where eight are needed. They are gathered before the end is noticed, so
    // the count goes from 1 to 5 and nothing remains to be read.
    EXPECT_THROW(parser.ParseInt64(), TBriskException);
    EXPECT_EQ(parser.GetReadBytesCount(), 5u);
    EXPECT_FALSE(parser.HasMoreData());
}

// A length header of FF FF FF FF announces 4 GiB. The parser must not reserve memory for
// bytes that have not arrived: in a process that cannot map 4 GiB more, the stream still
// ends with the premature-end error, not with an allocation failure.
TEST(TUncheckedBriskParserTest, AnnouncedLengthReservesNothingInAdvance)
{
#if defined(K_SANITIZER_ADDRESS) || defined(K_SANITIZER_THREAD)
    GTEST_SKIP() << "sanitizer runtimes reserve address space beyond any limit";
#endif
    // The address space limit set below holds for the process that sets it, so a child keeps it
    // away from the other tests. The result comes back as printed text.
    const auto result = ::NTesting::RunInChild([] {
        std::string data("\xFF\xFF\xFF\xFF", 4);
        data.append(3 * 1024 * 1024, 'z'); // more than the initial buffer, far less than announced
        long pages = 0;
        // The first number in this Linux file is the size of the process's address space in pages.
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) {
                // If the number cannot be read, the limit below comes to 1 GiB alone.
                pages = 0;
            }
            std::fclose(statm);
        }
        // The current size, counted in pages of 4096 bytes, plus 1 GiB. That leaves ample room for
        // the 3 MiB that arrive, but not for the 4 GiB that the length announces.
        const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (1ull << 30);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_AS, &rl);

        // The string spans many blocks of 65,536 bytes, so it has to be gathered in the buffer,
        // which is where a reservation by announced length would show.
        TBlockInput input(data, {64 * 1024});
        TUncheckedBriskParser parser(&input);
        try {
            parser.ParseString32();
            std::printf("parsed");
        } catch (const TBriskException& e) {
            std::printf("%s", ::NTesting::MaskSourceLines(e.what()).c_str());
        } catch (const std::bad_alloc&) {
            // Each outcome prints its own text, so a failed comparison shows whether the parser
            // ran out of memory or accepted the input.
            std::printf("bad_alloc");
        }
        std::fflush(stdout);
    });
    EXPECT_TRUE(result.Exited(0)) << result.Err;
    EXPECT_EQ(result.Out, "library/cpp/brisk/brisk.cpp:N: Premature end of stream while parsing Brisk");
}

TEST(TUncheckedBriskWriterTest, BlocksFlushAndDestruction)
{
    // Blocks of 3 bytes: the 4- and 8-byte values go through the stream's own write, and
    // the bytes are those written over one large block.
    const auto write = [](TUncheckedBriskWriter& w) {
        // The values take 1 + 4 + 1 + 8 + 2 = 16 bytes, and their widths are mixed so that they
        // start at different offsets within the 3-byte blocks.
        w.WriteUint8(1);
        w.WriteInt32(2);
        w.WriteUint8(3);
        w.WriteDouble(4.5);
        w.WriteUint16(6);
    };
    EXPECT_EQ(Written(write, 3), Written(write, 4096));

    // Flush hands over exactly the bytes written; later writes follow them.
    TBlockOutput output(16);
    {
        TUncheckedBriskWriter writer(&output);
        writer.WriteUint16(0x0201);
        // Two of the 16 lent bytes are used; the other 14 go back, so the output can be inspected
        // while the writer is still alive.
        writer.Flush();
        EXPECT_EQ(Hex(output.Data), "01 02");
        // The output was cut to 2 bytes by the flush, so this byte needs a newly lent block and
        // must land directly behind the first two.
        writer.WriteUint8(3);
        writer.Finish();
        EXPECT_EQ(Hex(output.Data), "01 02 03");
        // Writing is allowed after Finish as well. The byte is checked after the scope has closed,
        // when the destructor has run.
        writer.WriteUint8(4);
        // No Finish: the destructor gives the rest of the block back.
    }
    EXPECT_EQ(Hex(output.Data), "01 02 03 04");
}

TEST(TUncheckedBriskWriterTest, LengthsBeyondFourGibibytesAreRefused)
{
    const char byte = 'q';
    // 4,294,967,296 is one more than the largest 32-bit length, so this is the smallest size that
    // must be refused. Cast to 32 bits it would become 0.
    const uint64_t tooLong = 1ull << 32;
    TBlockOutput output(64);
    TUncheckedBriskWriter writer(&output);
    // A valid byte written first shows that a refused value neither harms earlier output nor
    // leaves a part of itself behind.
    writer.WriteUint8(9);
    // The view is never read: the length alone is refused.
    EXPECT_EQ(
        BriskErrorOf([&] { writer.WriteString32(TStringBuf(&byte, tooLong)); }),
        "library/cpp/brisk/brisk.cpp:N: Cannot write a string32 value of 4294967296 bytes: the length limit is "
        "4294967295 bytes");
    // Kson32 shares the length check with string32, but the message must name its own type.
    // 4,294,967,296 + 5 gives the 4,294,967,301 in the text.
    EXPECT_EQ(
        BriskErrorOf([&] { writer.WriteKson32(TStringBuf(&byte, tooLong + 5)); }),
        "library/cpp/brisk/brisk.cpp:N: Cannot write a kson32 value of 4294967301 bytes: the length limit is "
        "4294967295 bytes");
    writer.Finish();
    // Just the first byte is there: the length is checked before the 4-byte prefix is written, so
    // the two refused calls added nothing. The writer stays usable after the exceptions, as Finish
    // shows.
    EXPECT_EQ(Hex(output.Data), "09");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NBrisk
