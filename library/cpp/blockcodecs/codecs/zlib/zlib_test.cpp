/*
 * Checks the zlib codecs through the process-wide registry: which names resolve, that blocks
 * survive a round trip, how damaged blocks are reported, and that the payload is an ordinary zlib
 * stream. An encoded block carries an 8-byte length in front; Payload takes it off and Frame puts
 * one on, which lets the tests declare wrong lengths and exchange streams with Python. Nothing is
 * registered here, so the codecs must be in the registry before a test starts.
 */
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

#include <zlib.h>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

TEST(TZLibCodecs, Registry)
{
    for (int level = 0; level <= 9; ++level) {
        EXPECT_EQ(Codec("zlib-" + ToString(level))->Name(), "zlib-" + ToString(level));
    }
    // Compares pointers: the alias must yield the very object registered as zlib-6.
    EXPECT_EQ(Codec("zlib"), Codec("zlib-6"));
    for (TStringBuf bad : {"zlib-10", "zlib_6", "gzip"}) {
        EXPECT_THROW(Codec(bad), TNotFound) << bad;
    }
    EXPECT_EQ(Codec("zlib")->MaxCompressedLength(TString(1000, 'x')), compressBound(1000) + 8);
}

TEST(TZLibCodecs, RoundTripAndCrossDecoding)
{
    for (const TSample& sample : Samples()) {
        for (int level : {0, 1, 9}) {
            const ICodec* c = Codec("zlib-" + ToString(level));
            const TString packed = c->Encode(sample.Data);
            ASSERT_LE(packed.size(), c->MaxCompressedLength(sample.Data));
            // Decompression takes no level, so a codec whose level wrote none of these blocks must
            // still read them.
            ASSERT_TRUE(Codec("zlib-4")->Decode(packed) == sample.Data) << sample.Name << " level " << level;
        }
    }
}

TEST(TZLibCodecs, CorruptBlocks)
{
    const ICodec* c = Codec("zlib");
    const TString value = Text(5000);
    const TString packed = c->Encode(value);
    const TString loc = "library/cpp/blockcodecs/codecs/zlib/zlib.cpp:";
    // With 5001 declared, uncompress succeeds with 5000 bytes and the length comparison throws;
    // with 4999 the output fills up first and zlib's own code is reported.
    const std::pair<TString, TString> rows[] = {
        {Frame(value.size() + 1, Payload(packed)), "NBlockCodecs::TDecompressError: broken input (expected len: 5001, got: 5000)" + loc + "N: "},
        {Frame(value.size() - 1, Payload(packed)), "NBlockCodecs::TDecompressError: cannot decompress (errcode -5)" + loc + "N: "},
        // Cut: at the checksum the output is full (-5), inside the stream it is not (-3).
        {packed.substr(0, packed.size() - 1), "NBlockCodecs::TDecompressError: cannot decompress (errcode -5)" + loc + "N: "},
        {packed.substr(0, packed.size() / 2), "NBlockCodecs::TDecompressError: cannot decompress (errcode -3)" + loc + "N: "},
        {Frame(10, "garbage"), "NBlockCodecs::TDecompressError: cannot decompress (errcode -3)" + loc + "N: "},
    };
    for (const auto& [block, error] : rows) {
        EXPECT_EQ(ErrorText(c, block), error);
    }
}

// The payload is a zlib stream: Python's zlib module reads ours and writes what ours reads.
TEST(TZLibCodecs, InteroperatesWithPythonZlib)
{
    const std::string python = K_PYTHON_EXECUTABLE;
    TScratchDir dir;
    const std::vector<TSample> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i) {
        const TString& s = samples[i].Data;
        const std::string tag = dir.File(std::to_string(i));
        WriteFile(tag + ".z", Payload(Codec("zlib-5")->Encode(s)));
        // The shell creates the .out file even when Python fails, so the status is checked before
        // the content.
        ASSERT_EQ(Shell("'" + python + "' -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], \"rb\").read()))' '" +
                      tag + ".z' > '" + tag + ".out'"),
            0);
        ASSERT_TRUE(ReadFile(tag + ".out") == s) << samples[i].Name;

        WriteFile(tag, s);
        ASSERT_EQ(Shell("'" + python + "' -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], \"rb\").read(), 9))' '" +
                      tag + "' > '" + tag + ".py.z'"),
            0);
        // A zlib stream does not record its decoded size, so Frame has to supply it.
        ASSERT_TRUE(Codec("zlib-1")->Decode(Frame(s.size(), ReadFile(tag + ".py.z"))) == s) << samples[i].Name;
    }
}
