#include "zstd06_frame.h"

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <util/string/printf.h>

#include <gtest/gtest.h>

#include <zstd.h>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

namespace {
TString CurrentZstdFrame(TStringBuf data)
{
    TString out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.begin(), out.size(), data.data(), data.size(), 1));
    return out;
}

TString Hex(TStringBuf s)
{
    TString r;
    for (char c : s) {
        r += Sprintf("%02x ", uint8_t(c));
    }
    return r;
}
}

TEST(TZStd06Codecs, Registry)
{
    EXPECT_EQ(Legacy06_ZSTD_maxCLevel(), 22);
    for (int level = 1; level <= 22; ++level) {
        EXPECT_EQ(Codec("zstd06_" + ToString(level))->Name(), "zstd06_" + ToString(level));
    }
    for (TStringBuf bad : {"zstd06", "zstd06_0", "zstd06_23", "zstd06-1"}) {
        EXPECT_THROW(Codec(bad), TNotFound) << bad;
    }
}

// The frames keep the 0.6 layout: magic, descriptor, content size, blocks, end block.
TEST(TZStd06Codecs, FrameLayout)
{
    const ICodec* c = Codec("zstd06_1");
    EXPECT_EQ(Payload(c->Encode("hello")),
        Bytes({0x26, 0xB5, 0x2F, 0xFD, 0x40, 5, 0x40, 0, 5, 'h', 'e', 'l', 'l', 'o', 0xC0, 0, 0}));
    EXPECT_EQ(c->Encode(TStringBuf()), TString(8, '\0') + Bytes({0x26, 0xB5, 0x2F, 0xFD, 0x00, 0xC0, 0, 0}));
    // A run: a compressed block of run-length literals and no sequences.
    EXPECT_EQ(Hex(Payload(c->Encode(TString(40, 'z')))),
        Hex(Bytes({0x26, 0xB5, 0x2F, 0xFD, 0x40, 40, 0x00, 0, 4, 0xE0, 40, 'z', 0, 0xC0, 0, 0})));
    // Content sizes of 256 and up: 2 bytes (minus 256), then 8; window logs grow to 17.
    EXPECT_EQ(Payload(c->Encode(Text(300))).substr(4, 3), Bytes({0x80, 44, 0}));
    EXPECT_EQ(Payload(c->Encode(Text(65536 + 256))).substr(4, 9), Bytes({0xC0 | 5, 0, 1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(uint8_t(Payload(c->Encode(Text(1 << 20)))[4]), 0xC0 | 5);
    // Runs shrink to a few bytes per 128 KiB; other data grows by 3 bytes per block.
    EXPECT_LT(c->Encode(TString(1 << 20, '\0')).size(), 100u);
    const TString noise = RandomBytes(1 << 20);
    EXPECT_EQ(c->Encode(noise).size(), 8 + 13 + noise.size() + 8 * 3 + 3);
    EXPECT_LE(c->Encode(noise).size(), c->MaxCompressedLength(noise));
}

TEST(TZStd06Codecs, RoundTripWithEveryLevel)
{
    for (const TSample& sample : Samples()) {
        const TString packed = Codec("zstd06_3")->Encode(sample.Data);
        ASSERT_LE(packed.size(), Codec("zstd06_3")->MaxCompressedLength(sample.Data));
        for (int level : {1, 7, 22}) {
            ASSERT_EQ(Codec("zstd06_" + ToString(level))->Decode(packed), sample.Data) << sample.Name;
        }
    }
    // Runs and stretches of every size around the block and run limits.
    for (size_t run : {31u, 32u, 33u, 4095u, 4096u, 131071u, 131072u, 131073u, 300000u}) {
        const TString data = "x" + TString(run, 'r') + RandomBytes(100) + TString(run, 's');
        ASSERT_EQ(Codec("zstd06_1")->Decode(Codec("zstd06_1")->Encode(data)), data) << run;
    }
}

// Errors are the library's, reported as "decompress zstd error: " and its text; a frame
// shorter than announced is a TDecompressError.
TEST(TZStd06Codecs, CorruptBlocks)
{
    const ICodec* c = Codec("zstd06_5");
    const TString value = Text(1000) + TString(100, 'r');
    const TString packed = c->Encode(value);
    const TString loc = "library/cpp/blockcodecs/codecs/legacy_zstd06/legacy_zstd06.cpp:";
    struct TRow
    {
        TString Block;
        TString Error;
    };
    const TRow rows[] = {
        {Frame(value.size() + 1, Payload(packed)), "NBlockCodecs::TDecompressError: broken input (expected len: 1101, got: 1100)" + loc + "N: "},
        {Frame(value.size() - 1, Payload(packed)), "kexception: " + loc + "N: decompress zstd error: Destination buffer is too small"},
        {Frame(value.size(), TStringBuf(packed).substr(8, packed.size() - 9)), "kexception: " + loc + "N: decompress zstd error: Src size is incorrect"},
        {packed + "x", "kexception: " + loc + "N: decompress zstd error: Src size is incorrect"},
        {Frame(5, "abc"), "kexception: " + loc + "N: decompress zstd error: Unknown frame descriptor"},
        // A current zstd frame is not a 0.6 frame.
        {Frame(value.size(), CurrentZstdFrame(value)), "kexception: " + loc + "N: decompress zstd error: Unknown frame descriptor"},
        {TString("1234567"), "NBlockCodecs::TDataError: library/cpp/blockcodecs/core/common.h:N: too small input"},
    };
    for (const TRow& row : rows) {
        EXPECT_EQ(ErrorText(c, row.Block), row.Error);
    }
    // An unsupported block type (a 0.6 run-length block) and a reserved descriptor bit.
    EXPECT_THROW(c->Decode(Frame(10, Bytes({0x26, 0xB5, 0x2F, 0xFD, 0x40, 10, 0x80, 0, 10, 'a', 0xC0, 0, 0}))), kexception);
    EXPECT_THROW(c->Decode(Frame(5, Bytes({0x26, 0xB5, 0x2F, 0xFD, 0x60, 5, 0x40, 0, 5, 'h', 'e', 'l', 'l', 'o', 0xC0, 0, 0}))), kexception);
    // Too small a destination for the writer.
    char out[20];
    EXPECT_TRUE(Legacy06_ZSTD_isError(Legacy06_ZSTD_compress(out, sizeof(out), value.data(), value.size(), 1)));
}

// Debian's zstd tool reads the payloads (its legacy decoder), so they are genuine 0.6
// frames to more than our own reader.
TEST(TZStd06Codecs, ZstdToolReadsThePayload)
{
    const std::string tool = K_ZSTD_TOOL;
    TScratchDir dir;
    const std::vector<TSample> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i) {
        const TString packed = Codec("zstd06_1")->Encode(samples[i].Data);
        const std::string file = dir.File(std::to_string(i) + ".zst");
        WriteFile(file, Payload(packed));
        ASSERT_EQ(Shell("'" + tool + "' -q -d -c '" + file + "' > '" + file + ".out'"), 0) << samples[i].Name;
        ASSERT_TRUE(ReadFile(file + ".out") == samples[i].Data) << samples[i].Name;
    }
}
