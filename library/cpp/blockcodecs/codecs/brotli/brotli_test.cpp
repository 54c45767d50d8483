/*
 * Looks up brotli codecs by name and checks both the block framing and the brotli stream inside
 * it. An encoded block is a length prefix followed by the stream. Payload and Frame take the two
 * apart and join them again, so a test can pair a stream with a false length or exchange bare
 * streams with the command-line tool.
 */
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

#include <brotli/encode.h>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

TEST(TBrotliCodecs, Registry)
{
    for (int q = 1; q <= 11; ++q) {
        EXPECT_EQ(Codec("brotli_" + ToString(q))->Name(), "brotli_" + ToString(q));
    }
    for (TStringBuf bad : {"brotli", "brotli_0", "brotli_12", "brotli-5"}) {
        EXPECT_THROW(Codec(bad), TNotFound) << bad;
    }
    // The 8 extra bytes are the length prefix, which the library's own bound for 1000 bytes does
    // not count.
    EXPECT_EQ(Codec("brotli_5")->MaxCompressedLength(TString(1000, 'x')), BrotliEncoderMaxCompressedSize(1000) + 8);
}

TEST(TBrotliCodecs, RoundTripAndCrossDecoding)
{
    for (const TSample& sample : Samples()) {
        for (int q : {1, 6, 11}) {
            if (q == 11 && sample.Data.size() > 200000) {
                continue; // slow, and the same code as for smaller blocks
            }
            const ICodec* c = Codec("brotli_" + ToString(q));
            const TString packed = c->Encode(sample.Data);
            ASSERT_LE(packed.size(), c->MaxCompressedLength(sample.Data));
            // Quality 3 can decode blocks made at 1, 6 and 11 because decompression never consults
            // the quality.
            ASSERT_EQ(Codec("brotli_3")->Decode(packed), sample.Data) << sample.Name << " q" << q;
        }
    }
}

TEST(TBrotliCodecs, CorruptBlocks)
{
    const ICodec* c = Codec("brotli_5");
    const TString value = Text(5000);
    const TString packed = c->Encode(value);
    const TString loc = "library/cpp/blockcodecs/codecs/brotli/brotli.cpp:";
    // The announced length is the decoder's output capacity. With 5001 the stream ends at 5000
    // bytes and the size comparison throws TDecompressError; with 4999 the output does not fit, so
    // the library call itself fails and gives the generic error.
    const std::pair<TString, TString> rows[] = {
        {Frame(value.size() + 1, Payload(packed)), "NBlockCodecs::TDecompressError: broken input (expected len: 5001, got: 5000)" + loc + "N: "},
        {Frame(value.size() - 1, Payload(packed)), "kexception: " + loc + "N: internal brotli error during decompression"},
        {packed.substr(0, packed.size() - 2), "kexception: " + loc + "N: internal brotli error during decompression"},
        {Frame(10, "garbage, not brotli"), "kexception: " + loc + "N: internal brotli error during decompression"},
        {Frame(10, ""), "kexception: " + loc + "N: internal brotli error during decompression"},
    };
    for (const auto& [block, error] : rows) {
        EXPECT_EQ(ErrorText(c, block), error);
    }
}

// The payload is a brotli stream as the brotli tool reads and writes it.
TEST(TBrotliCodecs, InteroperatesWithBrotliTool)
{
    const std::string tool = K_BROTLI_TOOL;
    TScratchDir dir;
    const std::vector<TSample> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i) {
        const TString& s = samples[i].Data;
        const std::string tag = std::to_string(i);
        const TString packed = Codec("brotli_4")->Encode(s);
        // The tool expects a bare stream, so the length prefix must come off first.
        WriteFile(dir.File(tag + ".br"), Payload(packed));
        ASSERT_EQ(Shell("'" + tool + "' -d -c '" + dir.File(tag + ".br") + "' > '" + dir.File(tag + ".out") + "'"), 0);
        ASSERT_TRUE(ReadFile(dir.File(tag + ".out")) == s) << samples[i].Name;

        WriteFile(dir.File(tag), s);
        ASSERT_EQ(Shell("'" + tool + "' -q 7 -c '" + dir.File(tag) + "' > '" + dir.File(tag + ".tool.br") + "'"), 0);
        // The tool's output carries no prefix; Frame supplies the original size, which the decoder
        // must match exactly.
        ASSERT_TRUE(Codec("brotli_1")->Decode(Frame(s.size(), ReadFile(dir.File(tag + ".tool.br")))) == s) << samples[i].Name;
    }
}
