#include "sdk/lzma_lib.h"

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

namespace {
// The .lzma file of a payload: properties, the 8-byte decoded size, the stream.
TString LzmaFile(TStringBuf payload, uint64_t size)
{
    TString s(payload.substr(0, 5));
    s.append(reinterpret_cast<const char*>(&size), 8);
    s += payload.substr(5);
    return s;
}
}

TEST(TLzmaCodecs, Registry)
{
    for (int level = 0; level <= 9; ++level) {
        EXPECT_EQ(Codec("lzma-" + ToString(level))->Name(), "lzma-" + ToString(level));
    }
    EXPECT_EQ(Codec("lzma"), Codec("lzma-5"));
    for (TStringBuf bad : {"lzma-10", "lzma_5", "xz"}) {
        EXPECT_THROW(Codec(bad), TNotFound) << bad;
    }
    EXPECT_EQ(Codec("lzma")->MaxCompressedLength(TString(1000, 'x')), 8u + 1000 + 50 + 128 + 5);
    EXPECT_EQ(Codec("lzma")->MaxCompressedLength(TString(10, 'x')), 8u + 10 + 128 + 5);
}

TEST(TLzmaCodecs, RoundTripAndCrossDecoding)
{
    for (const TSample& sample : Samples()) {
        for (int level : {0, 5, 9}) {
            if (level == 9 && sample.Data.size() > 200000) {
                continue; // slow, and the same code; the test of all names has it
            }
            const ICodec* c = Codec("lzma-" + ToString(level));
            const TString packed = c->Encode(sample.Data);
            ASSERT_LE(packed.size(), c->MaxCompressedLength(sample.Data));
            ASSERT_TRUE(Codec("lzma-1")->Decode(packed) == sample.Data) << sample.Name << " level " << level;
        }
    }
}

// The bound holds for incompressible blocks of every small size (where a floor of 128
// bytes with 5 % on top falls short by up to 9 bytes), at every level.
TEST(TLzmaCodecs, BoundHoldsForIncompressibleBlocks)
{
    for (size_t n = 0; n < 700; ++n) {
        const TString data = RandomBytes(n, n);
        for (TStringBuf name : {"lzma-0", "lzma-5", "lzma-9"}) {
            const TString packed = Codec(name)->Encode(data);
            ASSERT_LE(packed.size(), Codec(name)->MaxCompressedLength(data));
            ASSERT_TRUE(Codec(name)->Decode(packed) == data) << n;
        }
    }
}

TEST(TLzmaCodecs, CorruptBlocks)
{
    const ICodec* c = Codec("lzma");
    const TString value = Text(5000);
    const TString packed = c->Encode(value);
    const TString loc = "library/cpp/blockcodecs/codecs/lzma/lzma.cpp:";
    const TString cannot = "NBlockCodecs::TDecompressError: cannot decompress (errcode ";
    const std::pair<TString, TString> rows[] = {
        {Frame(10, TStringBuf(packed).substr(8, 5)), "NBlockCodecs::TDataError: " + loc + "N: broken lzma stream"},
        {Frame(10, "abc"), "NBlockCodecs::TDataError: " + loc + "N: broken lzma stream"},
        // Announced longer than the stream: the decoder wants more input.
        {Frame(value.size() + 1, Payload(packed)), cannot + "6)" + loc + "N: "},
        // Announced shorter: the stream does not end there.
        {Frame(value.size() - 1, Payload(packed)), cannot + "1)" + loc + "N: "},
        {packed.substr(0, packed.size() - 10), cannot + "6)" + loc + "N: "},
        // Properties out of range (lc + lp * 9 + pb * 45 must stay below 225).
        {Frame(10, TStringBuf("\xff\0\0\1\0\0\0\0\0\0\0", 11)), cannot + "4)" + loc + "N: "},
    };
    for (const auto& [block, error] : rows) {
        EXPECT_EQ(ErrorText(c, block), error);
    }
}

// A stream with an end marker that comes before the announced length: a length mismatch.
TEST(TLzmaCodecs, EndMarkerBeforeTheAnnouncedLength)
{
    const std::string tool = K_XZ_TOOL;
    TScratchDir dir;
    WriteFile(dir.File("in"), "hello, hello, hello");
    ASSERT_EQ(Shell("'" + tool + "' --format=lzma -c '" + dir.File("in") + "' > '" + dir.File("in.lzma") + "'"), 0);
    const TString file = ReadFile(dir.File("in.lzma"));
    const TString payload = file.substr(0, 5) + file.substr(13);
    EXPECT_EQ(Codec("lzma")->Decode(Frame(19, payload)), "hello, hello, hello");
    EXPECT_EQ(ErrorText(Codec("lzma"), Frame(25, payload)),
        "NBlockCodecs::TDecompressError: broken input (expected len: 25, got: 19)library/cpp/blockcodecs/codecs/lzma/lzma.cpp:N: ");
}

// The payload is the .lzma file of xz without its size field: `xz --format=lzma` reads it
// with the size put back, and its files decode with our codecs once the size is taken out.
TEST(TLzmaCodecs, InteroperatesWithXzTool)
{
    const std::string tool = K_XZ_TOOL;
    TScratchDir dir;
    const std::vector<TSample> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i) {
        const TString& s = samples[i].Data;
        const std::string tag = std::to_string(i);
        for (TStringBuf name : {"lzma-0", "lzma", "lzma-9"}) {
            if (name == "lzma-9" && s.size() > 200000) {
                continue;
            }
            const TString packed = Codec(name)->Encode(s);
            WriteFile(dir.File(tag + ".lzma"), LzmaFile(Payload(packed), s.size()));
            ASSERT_EQ(Shell("'" + tool + "' --format=lzma -d -c '" + dir.File(tag + ".lzma") + "' > '" + dir.File(tag + ".out") + "'"), 0) << name;
            ASSERT_TRUE(ReadFile(dir.File(tag + ".out")) == s) << samples[i].Name << " " << name;
        }

        WriteFile(dir.File(tag), s);
        ASSERT_EQ(Shell("'" + tool + "' --format=lzma -6 -c '" + dir.File(tag) + "' > '" + dir.File(tag + ".tool.lzma") + "'"), 0);
        const TString file = ReadFile(dir.File(tag + ".tool.lzma"));
        ASSERT_GE(file.size(), 13u);
        ASSERT_TRUE(Codec("lzma-2")->Decode(Frame(s.size(), file.substr(0, 5) + file.substr(13))) == s) << samples[i].Name;
    }
}
