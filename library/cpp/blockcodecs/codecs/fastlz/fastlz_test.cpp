/*
 * Tests the FastLZ format on two layers: the bare block functions, then the registered codecs that
 * put an 8-byte length in front. Blocks built by hand from control bytes pin down the decoder
 * without help from the compressor, so an error shared by both sides cannot hide. The compressor
 * is then checked through that decoder, for size as well as content. The codec tests cover names,
 * the choice of level, and the refusal of damaged or oversized blocks.
 */
#include "fastlz_block.h"

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <util/generic/cast.h>

#include <gtest/gtest.h>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

namespace {
// A refused block gives 0 and so an empty string, which matches none of the expected values in the
// tests.
TString Decode(TStringBuf block, int maxout = 1 << 20)
{
    TString out(maxout, '\0');
    const int n = NFastLZ::Decompress(block.data(), block.size(), out.begin(), maxout);
    out.resize(n);
    return out;
}

// count literals of value c, as runs of 32; the level's tag on the first byte.
TString Literals(size_t count, char c, int level = 1)
{
    TString s;
    for (size_t done = 0; done < count; done += 32) {
        const size_t run = std::min<size_t>(32, count - done);
        s.push_back(char(run - 1));
        s += TString(run, c);
    }
    // The tag goes on the first control byte only; later runs keep their top bits at 0, or they
    // would read as matches.
    s.begin()[0] |= char((level - 1) << 5);
    return s;
}
}

// Blocks written by hand from the format: what each instruction decodes to.
TEST(TFastLZBlock, HandBuiltBlocks)
{
    struct TRow
    {
        const char* What;
        TString Block;
        TString Expected;
    };
    // After 8193 bytes of output, 0x60 | 31 with 255 is the escape and 0, 0 adds nothing to 8192.
    // The copy of 3 + 2 = 5 bytes starts at offset 1, so it yields five times 'a' and not the 'b'.
    const TString far = Literals(8192, 'a', 2) + Bytes({0, 'b', 0x60 | 31, 255, 0, 0});
    // Example: 0x40, 1 has code 2 and so 4 bytes at distance 2, turning "ab" into "ababab". In the
    // chain row 9 + 255 + 3 = 267 bytes follow the one literal, 268 in all. The last row goes back
    // 8193 from offset 8193, to the very first byte.
    const TRow rows[] = {
        {"literals", Bytes({2, 'a', 'b', 'c'}), "abc"},
        {"short match, distance 2", Bytes({1, 'a', 'b', 0x40, 1}), "ababab"},
        {"run, distance 1", Bytes({0, 'z', 0x20, 0}), "zzzz"},
        {"match then literals", Bytes({1, 'x', 'y', 0x20, 1, 1, '1', '2'}), "xyxyx12"},
        {"level 1 long match: 9 + 250", Bytes({0, 'q', 0xE0, 250, 0}), TString(260, 'q')},
        {"level 1 distance 8192 is near", Literals(8192, 'a') + Bytes({0, 'b', 0x20 | 31, 255}), TString(8192, 'a') + "b" + TString(3, 'a')},
        {"level 2 tag", Bytes({0x20 | 2, 'a', 'b', 'c'}), "abc"},
        {"level 2 length chain: 9 + 255 + 3", Bytes({0x20, 'r', 0xE0, 255, 3, 0}), TString(268, 'r')},
        {"level 2 far match: 8192 + 0 back", far, TString(8192, 'a') + "b" + "aaaaa"},
        {"level 2 far match, 1 further", Literals(8193, 'a', 2) + Bytes({0x60 | 31, 255, 0, 1}), TString(8193 + 5, 'a')},
    };
    for (const TRow& row : rows) {
        const TString got = Decode(row.Block);
        EXPECT_TRUE(got == row.Expected) << row.What << ": got " << got.size() << " bytes, " << got.substr(0, 40);
    }
}

// Every corrupt block is refused (0), never read or written past its bounds.
TEST(TFastLZBlock, CorruptBlocks)
{
    struct TRow
    {
        const char* What;
        TString Block;
        int MaxOut;
    };
    // Each row breaks one check of the decoder. The endless chain gets a large MaxOut on purpose:
    // its sum stays far below 100000, so the missing input has to stop it and not the output
    // limit. In the last row 2 + 4 bytes exceed 5 by one.
    const TRow rows[] = {
        {"empty", "", 100},
        {"level 3", Bytes({0x40, 'a'}), 100},
        {"level 8", Bytes({0xE0, 'a'}), 100},
        {"literal run past the end", Bytes({5, 'a', 'b'}), 100},
        {"distance before the start", Bytes({0, 'a', 0x20, 1}), 100},
        {"level 1 length byte missing", Bytes({0, 'a', 0xE0}), 100},
        {"distance byte missing", Bytes({0, 'a', 0x20}), 100},
        {"level 2 far bytes missing", Bytes({0x20, 'a', 0x20 | 31, 255, 0}), 100},
        {"level 2 chain never ends", Bytes({0x20, 'a', 0xE0, 255, 255, 255}), 100000},
        {"output overflow by a literal", Bytes({2, 'a', 'b', 'c'}), 2},
        {"output overflow by a match", Bytes({1, 'a', 'b', 0x40, 1}), 5},
    };
    for (const TRow& row : rows) {
        // The output string is exactly MaxOut bytes, so a write past the limit would leave it.
        EXPECT_EQ(NFastLZ::Decompress(row.Block.data(), row.Block.size(), TString(row.MaxOut, '\0').begin(), row.MaxOut), 0) << row.What;
    }
}

// Our compressor's blocks, read by the decoder, at each level, and within the bound.
TEST(TFastLZBlock, CompressorLevels)
{
    for (const TSample& sample : Samples()) {
        const TString& s = sample.Data;
        // An empty input compresses to 0, which the check for a positive size below would take for
        // a failure.
        if (s.empty()) {
            continue;
        }
        for (int level : {1, 2}) {
            TString out(std::max<size_t>(s.size() + s.size() / 20, 66), '\0');
            const int n = NFastLZ::CompressLevel(level, s.data(), s.size(), out.begin());
            ASSERT_GT(n, 0);
            // Tighter than the buffer: one control byte per started run of 32 literals is the
            // worst case, as no match grows the data.
            ASSERT_LE(size_t(n), s.size() + s.size() / 32 + 1) << sample.Name;
            ASSERT_EQ((uint8_t(out[0]) >> 5) + 1, level);
            ASSERT_EQ(Decode(TStringBuf(out.data(), n), s.size()), s) << sample.Name << " level " << level;
        }
    }
    // The text compresses; a run is a handful of bytes per 264 (level 1) or a few bytes
    // (level 2).
    const TString text = Text(100000);
    TString out(200000, '\0');
    EXPECT_LT(NFastLZ::CompressLevel(1, text.data(), text.size(), out.begin()), 40000);
    const TString zeros(100000, '\0');
    // One literal takes 2 bytes and the other 99999 zeros take 379 matches of 3 bytes, 1139 in
    // total.
    EXPECT_LT(NFastLZ::CompressLevel(1, zeros.data(), zeros.size(), out.begin()), 1200);
    // A single match: 393 length bytes, a control byte and a distance byte, plus 2 for the
    // literal, make 397.
    EXPECT_LT(NFastLZ::CompressLevel(2, zeros.data(), zeros.size(), out.begin()), 400);
    EXPECT_EQ(NFastLZ::Compress(text.data(), 0, out.begin()), 0);
    EXPECT_EQ(NFastLZ::CompressLevel(3, text.data(), 10, out.begin()), 0);
}

TEST(TFastLZCodecs, Registry)
{
    for (int level = 0; level < 3; ++level) {
        EXPECT_EQ(Codec("fastlz-" + ToString(level))->Name(), "fastlz-" + ToString(level));
    }
    EXPECT_EQ(Codec("fastlz"), Codec("fastlz-0"));
    EXPECT_THROW(Codec("fastlz-3"), TNotFound);
    // 1000 + 1000 / 20 + 8 bytes of prefix; for 10 bytes the minimum of 128 applies, giving 136.
    EXPECT_EQ(Codec("fastlz")->MaxCompressedLength(TString(1000, 'x')), 1058u);
    EXPECT_EQ(Codec("fastlz")->MaxCompressedLength(TString(10, 'x')), 136u);
}

// fastlz-0 picks level 1 below 64 KiB and level 2 from there; every codec decodes both.
TEST(TFastLZCodecs, LevelChoiceAndCrossDecoding)
{
    const TString small = Text(1000);
    const TString big = Text(70000);
    const TString packedSmall = Codec("fastlz-0")->Encode(small);
    const TString packedBig = Codec("fastlz-0")->Encode(big);
    // Byte 8 is the first after the length prefix, and its top three bits hold the level minus 1.
    EXPECT_EQ(uint8_t(packedSmall[8]) >> 5, 0);
    EXPECT_EQ(uint8_t(packedBig[8]) >> 5, 1);
    EXPECT_EQ(uint8_t(Codec("fastlz-2")->Encode(small)[8]) >> 5, 1);
    EXPECT_EQ(uint8_t(Codec("fastlz-1")->Encode(big)[8]) >> 5, 0);
    for (TStringBuf name : {"fastlz", "fastlz-0", "fastlz-1", "fastlz-2"}) {
        EXPECT_EQ(Codec(name)->Decode(packedSmall), small);
        EXPECT_EQ(Codec(name)->Decode(packedBig), big);
    }
    // Empty data has no payload at all: the block is just the prefix with length 0.
    EXPECT_EQ(Codec("fastlz")->Encode(TStringBuf()), TString(8, '\0'));
}

TEST(TFastLZCodecs, CorruptAndOversizedBlocks)
{
    const ICodec* c = Codec("fastlz");
    const TString data = Text(3000);
    const TString packed = c->Encode(data);
    // The first row decodes to 3000 bytes against 3001 announced; the others make the decoder
    // return 0, for too little room, a cut instruction, an empty payload and an unknown level. The
    // codec reports both outcomes with the same text.
    const TString bad[] = {
        Frame(data.size() + 1, Payload(packed)),
        Frame(data.size() - 1, Payload(packed)),
        packed.substr(0, packed.size() - 1),
        Frame(5, ""),
        Frame(5, Bytes({0x60, 1, 2})),
    };
    for (const TString& block : bad) {
        EXPECT_EQ(ErrorText(c, block), "NBlockCodecs::TDataError: library/cpp/blockcodecs/codecs/fastlz/fastlz.cpp:N: can not decompress");
    }
    // Sizes beyond the format's int are refused before a byte is touched.
    TReservedRange huge((size_t(1) << 31) + 16);
    char out[64];
    // 2^31 is one more than int can hold.
    EXPECT_THROW(c->Compress(huge.View().substr(0, size_t(1) << 31), out), TBadCastException);
    EXPECT_THROW(c->Decompress(Frame(size_t(1) << 31, "xx"), huge.Data()), TBadCastException);
    // Must be refused from the prefix alone, before Decode allocates an output of that size.
    EXPECT_THROW(c->Decode(Frame(size_t(1) << 62, "xx")), TBadCastException);
    huge.SetHead(Frame(10, ""));
    // The announced 10 bytes are acceptable here; it is the payload, the rest of the huge range,
    // that does not fit in int.
    EXPECT_THROW(c->Decompress(huge.View(), out), TBadCastException);
}
