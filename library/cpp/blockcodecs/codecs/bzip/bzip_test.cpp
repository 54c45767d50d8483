/*
 * Checks the bzip2 codecs from the registry outward: names and alias, round trips, the exact error
 * of each kind of damage, the size limit, and exchange with the command-line tool. The tests reach
 * a codec by name through Codec() and split or build its blocks with Payload() and Frame(),
 * because a block is an 8-byte length followed by a plain bzip2 stream. That split lets a test
 * pair a good stream with a wrong length, or a wrong stream with a plausible length. Expected
 * errors are compared as whole texts, so rewording a message in the codec breaks them.
 */
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <util/generic/cast.h>

#include <gtest/gtest.h>

#include <bzlib.h>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

TEST(TBZipCodecs, Registry)
{
    // The registrar's loop runs from 1 to 9, so both ends are covered here, and 0 and 10 must be
    // unknown names below.
    for (int level = 1; level <= 9; ++level) {
        EXPECT_EQ(Codec("bzip2-" + ToString(level))->Name(), "bzip2-" + ToString(level));
    }
    // Compares pointers: the alias must lead to the same codec object, which is why its Name() is
    // the full "bzip2-6".
    EXPECT_EQ(Codec("bzip2"), Codec("bzip2-6"));
    EXPECT_EQ(Codec("bzip2")->Name(), "bzip2-6");
    for (TStringBuf bad : {"bzip2-0", "bzip2-10", "bzip", "bz2"}) {
        EXPECT_THROW(Codec(bad), TNotFound) << bad;
    }
    // 1000 * 2 + 128 from the codec, plus 8 for the length prefix, gives 2136.
    EXPECT_EQ(Codec("bzip2")->MaxCompressedLength(TString(1000, 'x')), 2136u);
}

TEST(TBZipCodecs, RoundTripAndCrossDecoding)
{
    for (const TSample& sample : Samples()) {
        for (int level : {1, 9}) {
            const ICodec* c = Codec("bzip2-" + ToString(level));
            const TString packed = c->Encode(sample.Data);
            ASSERT_LE(packed.size(), c->MaxCompressedLength(sample.Data));
            // The level matters for compression only: a bzip2 stream states its own block size,
            // and the decoder is not given Level. A level 5 codec must therefore read blocks of
            // levels 1 and 9.
            ASSERT_TRUE(Codec("bzip2-5")->Decode(packed) == sample.Data) << sample.Name << " level " << level;
        }
    }
}

TEST(TBZipCodecs, CorruptBlocks)
{
    const ICodec* c = Codec("bzip2");
    const TString value = Text(5000);
    const TString packed = c->Encode(value);
    const TString loc = "library/cpp/blockcodecs/codecs/bzip/bzip.cpp:";
    // A length one too large decodes fully and fails the final comparison; one too small fills the
    // output early. With two bytes cut off, all 5000 bytes are already out, so libbz2 reports a
    // full buffer, whereas half a stream leaves room and is an unexpected end. "BZh9 garbage"
    // passes the stream header and fails at the block header, while "garbage" fails at once.
    const std::pair<TString, TString> rows[] = {
        {Frame(value.size() + 1, Payload(packed)), "NBlockCodecs::TDecompressError: broken input (expected len: 5001, got: 5000)" + loc + "N: "},
        {Frame(value.size() - 1, Payload(packed)), "NBlockCodecs::TDecompressError: cannot decompress (errcode " + ToString(BZ_OUTBUFF_FULL) + ")" + loc + "N: "},
        {packed.substr(0, packed.size() - 2), "NBlockCodecs::TDecompressError: cannot decompress (errcode " + ToString(BZ_OUTBUFF_FULL) + ")" + loc + "N: "},
        {packed.substr(0, packed.size() / 2), "NBlockCodecs::TDecompressError: cannot decompress (errcode " + ToString(BZ_UNEXPECTED_EOF) + ")" + loc + "N: "},
        {Frame(10, "BZh9 garbage"), "NBlockCodecs::TDecompressError: cannot decompress (errcode " + ToString(BZ_DATA_ERROR) + ")" + loc + "N: "},
        {Frame(10, "garbage"), "NBlockCodecs::TDecompressError: cannot decompress (errcode " + ToString(BZ_DATA_ERROR_MAGIC) + ")" + loc + "N: "},
    };
    for (const auto& [block, error] : rows) {
        EXPECT_EQ(ErrorText([&] { c->Decode(block); }), error);
    }
}

// bzip2 counts in unsigned int. Blocks of 4 GiB and more are refused before a byte is
// read or written; the views claim sizes that no memory stands behind.
TEST(TBZipCodecs, OversizedBlocks)
{
    const ICodec* c = Codec("bzip2");
    // 4294967296 is the first size that unsigned int cannot hold.
    const size_t big = size_t(1) << 32;
    TReservedRange huge(big + 4096);
    char out[64];
    EXPECT_EQ(ErrorText([&] { c->Compress(huge.View().substr(0, big), out); }),
        "TBadCastException: util/generic/cast.h:N: Conversion 'unsigned long{4294967296}' to 'unsigned int', loss of data");
    EXPECT_EQ(ErrorText([&] { c->Decompress(Frame(big, "BZh9"), huge.Data()); }),
        "TBadCastException: util/generic/cast.h:N: Conversion 'unsigned long{4294967296}' to 'unsigned int', loss of data");
    // Cut to 32 bits this length would be 5, a believable value, so only a checked cast can catch
    // it.
    EXPECT_EQ(ErrorText([&] { c->Decompress(Frame(big + 5, "BZh9"), huge.Data()); }),
        "TBadCastException: util/generic/cast.h:N: Conversion 'unsigned long{4294967301}' to 'unsigned int', loss of data");
    // Decode allocates by the announced length, so the codec's DecompressedLength has to throw
    // before 2^62 bytes are requested.
    EXPECT_THROW(c->Decode(Frame(size_t(1) << 62, "BZh9")), TBadCastException);
    // The largest length that still passes, 4294967295; only the prefix is read, so the stub
    // payload does not matter.
    EXPECT_EQ(c->DecompressedLength(Frame(big - 1, "BZh9")), big - 1);
    // A payload of 4 GiB: its size would be cut to a few bytes.
    huge.SetHead(Frame(100, "BZh9"));
    // Without the 8-byte prefix the payload is 2^32 + 3 bytes, which would be cut to 3.
    EXPECT_THROW(c->Decompress(huge.View().substr(0, big + 8 + 3), out), TBadCastException);
    // The bound is computed in size_t without a narrowing cast, so it still answers for a size
    // that Compress refuses.
    EXPECT_EQ(c->MaxCompressedLength(huge.View().substr(0, big)), 2 * big + 128 + 8);
}

// The payload is a bzip2 stream as the bzip2 tool reads and writes it.
TEST(TBZipCodecs, InteroperatesWithBzip2Tool)
{
    const std::string tool = K_BZIP2_TOOL;
    TScratchDir dir;
    const std::vector<TSample> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i) {
        const TString& s = samples[i].Data;
        const std::string tag = std::to_string(i);
        // The tool knows nothing of the length prefix, so only the payload goes into the file.
        WriteFile(dir.File(tag + ".bz2"), Payload(Codec("bzip2-3")->Encode(s)));
        ASSERT_EQ(Shell("'" + tool + "' -d -c '" + dir.File(tag + ".bz2") + "' > '" + dir.File(tag + ".out") + "'"), 0);
        ASSERT_TRUE(ReadFile(dir.File(tag + ".out")) == s) << samples[i].Name;

        WriteFile(dir.File(tag), s);
        ASSERT_EQ(Shell("'" + tool + "' -9 -c '" + dir.File(tag) + "' > '" + dir.File(tag + ".tool.bz2") + "'"), 0);
        // In the other direction the prefix has to be added by hand, from the size of the original
        // data.
        ASSERT_TRUE(Codec("bzip2-1")->Decode(Frame(s.size(), ReadFile(dir.File(tag + ".tool.bz2")))) == s) << samples[i].Name;
    }
}
