#include "lz4_methods.h"

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <util/generic/cast.h>

#include <gtest/gtest.h>

#include <lz4.h>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

namespace {
std::vector<TString> CodecNames()
{
    std::vector<TString> names;
    for (int m = 10; m <= 20; ++m) {
        names.push_back("lz4-fast" + ToString(m) + "-fast");
        names.push_back("lz4-fast" + ToString(m) + "-safe");
    }
    names.push_back("lz4-hc-fast");
    names.push_back("lz4-hc-safe");
    return names;
}

// The legacy frame of the lz4 tool around one block: magic, block size, block.
TString LegacyFrame(TStringBuf block)
{
    const uint32_t magic = 0x184C2102;
    const uint32_t size = block.size();
    TString s(reinterpret_cast<const char*>(&magic), 4);
    s.append(reinterpret_cast<const char*>(&size), 4);
    s += block;
    return s;
}
}

TEST(TLz4Codecs, Registry)
{
    for (const TString& name : CodecNames()) {
        EXPECT_EQ(Codec(name)->Name(), name);
    }
    const std::pair<TStringBuf, TStringBuf> aliases[] = {
        {"lz4-fast-safe", "lz4-fast14-safe"},
        {"lz4-fast-fast", "lz4-fast14-fast"},
        {"lz4", "lz4-fast14-safe"},
        {"lz4fast", "lz4-fast14-fast"},
        {"lz4hc", "lz4-hc-safe"},
    };
    for (const auto& [alias, name] : aliases) {
        EXPECT_EQ(Codec(alias), Codec(name)) << alias;
        EXPECT_EQ(Codec(alias)->Name(), name);
    }
    for (TStringBuf bad : {"lz4-fast9-safe", "lz4-fast21-fast", "lz4-fast9-fast", "lz4-fast-hc", "LZ4"}) {
        EXPECT_THROW(Codec(bad), TNotFound) << bad;
    }
}

// Every codec writes standard LZ4 blocks behind the same prefix: each decodes the
// others' output.
TEST(TLz4Codecs, EveryCodecDecodesEveryOther)
{
    const std::vector<TString> names = CodecNames();
    for (const TSample& sample : Samples()) {
        std::vector<TString> packed;
        for (const TString& name : names) {
            const ICodec* c = Codec(name);
            packed.push_back(c->Encode(sample.Data));
            ASSERT_LE(packed.back().size(), c->MaxCompressedLength(sample.Data)) << name << " " << sample.Name;
        }
        for (size_t i = 0; i < names.size(); ++i) {
            for (const TString& dec : {names[(i * 7 + 3) % names.size()], TString("lz4"), TString("lz4-hc-fast")}) {
                ASSERT_EQ(Codec(dec)->Decode(packed[i]), sample.Data) << names[i] << " -> " << dec << ", " << sample.Name;
            }
        }
    }
}

// The compressors of every table size against liblz4's own on the same data: standard
// blocks (liblz4 decodes them bare), compression of the same order, and a bigger table
// never much worse than a smaller one.
TEST(TLz4Codecs, CompressorsPerTableSize)
{
    const TString text = Mixed(1 << 20);
    std::vector<char> ref(LZ4_compressBound(text.size()));
    const int refSize = LZ4_compress_default(text.data(), ref.data(), text.size(), ref.size());
    ASSERT_GT(refSize, 0);
    std::vector<char> out(LZ4_compressBound(text.size()));
    std::vector<char> back(text.size());
    int previous = 0;
    for (int m = 10; m <= 20; ++m) {
        const TLz4Methods* methods = LZ4Methods(m);
        ASSERT_NE(methods, nullptr);
        const int size = methods->LZ4CompressLimited(text.data(), out.data(), text.size(), out.size());
        ASSERT_GT(size, 0) << m;
        ASSERT_EQ(LZ4_decompress_safe(out.data(), back.data(), size, back.size()), int(text.size())) << m;
        ASSERT_EQ(TStringBuf(back.data(), back.size()), text) << m;
        if (m == 14) {
            EXPECT_LT(size, refSize * 1.1) << "liblz4 at the same table size: " << refSize;
        }
        if (previous) {
            EXPECT_LT(size, previous * 1.02) << m;
        }
        previous = size;
    }
    EXPECT_EQ(LZ4Methods(9), nullptr);
    EXPECT_EQ(LZ4Methods(21), nullptr);
    // Too small a destination: 0, nothing written past it.
    std::vector<char> small(100, 'x');
    EXPECT_EQ(LZ4Methods(14)->LZ4CompressLimited(text.data(), small.data(), text.size(), 90), 0);
    EXPECT_EQ(TStringBuf(small.data() + 90, 10), TString(10, 'x'));
}

TEST(TLz4Codecs, EmptyBlock)
{
    for (const TString& name : CodecNames()) {
        const ICodec* c = Codec(name);
        EXPECT_EQ(c->Encode(TStringBuf()), TStringBuf("\0\0\0\0\0\0\0\0\0", 9)) << name;
        EXPECT_EQ(c->Decode(TString(8, '\0')), "");
        EXPECT_EQ(c->MaxCompressedLength(TStringBuf()), 8u + 16u);
    }
}

TEST(TLz4Codecs, CorruptBlocks)
{
    const TString data = Text(5000);
    for (TStringBuf name : {"lz4-fast14-fast", "lz4-fast14-safe"}) {
        const ICodec* c = Codec(name);
        const TString packed = c->Encode(data);
        // Cut in the middle of a sequence: LZ4's negative error code.
        const TString cut = ErrorText(c, packed.substr(0, packed.size() / 2));
        EXPECT_TRUE(TStringBuf(cut).StartsWith("NBlockCodecs::TDecompressError: cannot decompress (errcode -")) << cut;
        EXPECT_TRUE(TStringBuf(cut).EndsWith(")library/cpp/blockcodecs/codecs/lz4/lz4.cpp:N: ")) << cut;

        // A valid block announced one byte longer than it decodes to: refused rather than
        // returned with an uninitialised last byte.
        const TString longer = Frame(data.size() + 1, Payload(packed));
        const TString msg = ErrorText(c, longer);
        EXPECT_TRUE(TStringBuf(msg).StartsWith("NBlockCodecs::TDecompressError: broken input (expected len: 5001, got: 5000)library/cpp/blockcodecs/codecs/lz4/lz4.cpp:")) << msg;

        // Announced shorter: the decoder runs out of room.
        EXPECT_THROW(c->Decode(Frame(data.size() - 1, Payload(packed))), TDecompressError);
        EXPECT_THROW(c->Decode(TStringBuf("1234567")), TDataError);
        // No payload at all behind a non-zero length.
        EXPECT_THROW(c->Decode(Frame(10, "")), TDecompressError);
    }
}

// Sizes beyond LZ4's int are refused before a byte is read; the views claim sizes that
// no memory stands behind.
TEST(TLz4Codecs, OversizedBlocks)
{
    const ICodec* c = Codec("lz4");
    TReservedRange huge((size_t(1) << 32) + 16);
    const TStringBuf at31 = huge.View().substr(0, size_t(1) << 31);
    const TStringBuf at32 = huge.View().substr(0, size_t(1) << 32);
    const TString at31Error = ErrorText([&] { c->MaxCompressedLength(at31); });
    const TString at32Error = ErrorText([&] { c->MaxCompressedLength(at32); });
    EXPECT_TRUE(TStringBuf(at31Error).StartsWith("TBadCastException: ") && TStringBuf(at31Error).EndsWith("', positive value converted to negative")) << at31Error;
    EXPECT_TRUE(TStringBuf(at32Error).StartsWith("TBadCastException: ") && TStringBuf(at32Error).EndsWith(": Conversion 'unsigned long{4294967296}' to 'int', loss of data")) << at32Error;
    // Below 2^31 but above what LZ4 takes: LZ4_compressBound gives 0, which must not
    // become a bound of 8 bytes.
    const TStringBuf over = huge.View().substr(0, LZ4_MAX_INPUT_SIZE + 1);
    EXPECT_THROW(c->MaxCompressedLength(over), TCompressError);
    EXPECT_EQ(c->MaxCompressedLength(huge.View().substr(0, LZ4_MAX_INPUT_SIZE)), 8u + LZ4_compressBound(LZ4_MAX_INPUT_SIZE));

    char out[64];
    for (const TString& name : CodecNames()) {
        EXPECT_THROW(Codec(name)->Compress(at31, out), TBadCastException) << name;
        EXPECT_THROW(Codec(name)->Compress(over, out), TCompressError) << name;
    }

    // An announced length of 2^31 is refused before Decode allocates for it.
    EXPECT_THROW(c->GetDecompressedLength(Frame(size_t(1) << 31, "xx")), TBadCastException);
    EXPECT_THROW(c->Decode(Frame(size_t(1) << 62, "xx")), TBadCastException);
    EXPECT_EQ(c->DecompressedLength(Frame((size_t(1) << 31) - 1, "xx")), (size_t(1) << 31) - 1);

    // Decoding: an announced length of 2^31 and a payload of 2^31 bytes.
    EXPECT_THROW(c->Decompress(Frame(size_t(1) << 31, "xx"), huge.Data()), TBadCastException);
    TReservedRange frame((size_t(1) << 31) + 8);
    frame.SetHead(Frame(100, ""));
    EXPECT_THROW(c->Decompress(frame.View(), out), TBadCastException);
}

// The payload is an LZ4 block: with the lz4 tool's legacy frame around it, `lz4 -d`
// reads it, and the tool's legacy blocks decode with our codecs.
TEST(TLz4Codecs, InteroperatesWithLz4Tool)
{
    const std::string tool = K_LZ4_TOOL;
    TScratchDir dir;
    const std::vector<TSample> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i) {
        const TString& s = samples[i].Data;
        for (TStringBuf name : {"lz4-fast10-safe", "lz4", "lz4-fast20-fast", "lz4hc"}) {
            const std::string tag = std::to_string(i) + "_" + std::string(name);
            const TString packed = Codec(name)->Encode(s);
            ASSERT_EQ(FrameLength(packed), s.size());
            WriteFile(dir.File(tag + ".lz4"), LegacyFrame(Payload(packed)));
            ASSERT_EQ(Shell("'" + tool + "' -q -d -c '" + dir.File(tag + ".lz4") + "' > '" + dir.File(tag + ".out") + "'"), 0) << tag;
            ASSERT_EQ(ReadFile(dir.File(tag + ".out")), s) << tag;
        }
        if (s.empty()) {
            continue; // the tool writes no block for an empty file
        }
        for (const char* level : {"-1", "-9"}) {
            const std::string tag = std::to_string(i) + level;
            WriteFile(dir.File("in" + tag), s);
            ASSERT_EQ(Shell("'" + tool + "' -q -l " + level + " -c '" + dir.File("in" + tag) + "' > '" + dir.File("tool" + tag) + "'"), 0);
            const TString legacy = ReadFile(dir.File("tool" + tag));
            ASSERT_GE(legacy.size(), 8u);
            uint32_t size;
            memcpy(&size, legacy.data() + 4, 4);
            ASSERT_EQ(legacy.size(), 8u + size) << "one block expected";
            for (TStringBuf name : {"lz4-fast14-fast", "lz4-hc-safe"}) {
                ASSERT_EQ(Codec(name)->Decode(Frame(s.size(), TStringBuf(legacy).substr(8))), s) << tag << " " << name;
            }
        }
    }
}
