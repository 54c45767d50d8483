// The compressed forms against Debian's tools and libraries and against the core
// library's block codecs, where the formats agree:
//  - snappy: the raw snappy format, the same as the core library's "snappy" codec;
//  - zlib, brotli, zstd: an 8-byte size before the stream, the same framing as the core
//    library's "zlib-N", "brotli_N" and "zstd08_N" codecs; the streams themselves are
//    read by python3's zlib, libbrotlidec and the zstd tool;
//  - bzip2: a plain bzip2 stream, read and written by the bzip2 tool;
//  - LZMA: the property bytes and a stream with an end marker; the xz tool reads it once
//    the 8-byte "unknown size" field of its .lzma container is put between the two. The
//    core library's "lzma-N" codecs store no end marker and a size prefix: no match.
//  - LZ4: the framework's own block framing; its blocks are plain LZ4 blocks (checked in
//    lz_test.cpp). The core library's "lz4" codecs frame differently: no match.
#include "codec.h"
#include "codec_test_helpers.h"

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>
#include <library/cpp/blockcodecs/core/codecs.h>

#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <snappy.h>

namespace NZR::NCompression {
namespace {

using namespace NTesting;
using NBlockCodecs::NTesting::ReadFile;
using NBlockCodecs::NTesting::Shell;
using NBlockCodecs::NTesting::WriteFile;
using ::NTesting::TScratchDir;

std::vector<TString> GetInteropSamples()
{
    return {
        TString(),
        TString("x"),
        NBlockCodecs::NTesting::Text(100000),
        NBlockCodecs::NTesting::RandomBytes(70000),
        NBlockCodecs::NTesting::Mixed(1 << 20),
    };
}

TString SizePrefix(uint64_t size)
{
    return TString(reinterpret_cast<const char*>(&size), sizeof(size));
}

TString Compress(ECodec id, TStringBuf data)
{
    return ToString(GetCodec(id)->Compress(MakeRef(data)));
}

TString Decompress(ECodec id, TStringBuf data)
{
    return ToString(GetCodec(id)->Decompress(MakeRef(data)));
}

TEST(TInteropTest, SnappyMatchesTheLibraryAndTheCoreCodec)
{
    const auto* core = NBlockCodecs::Codec("snappy");
    for (const auto& data : GetInteropSamples()) {
        auto ours = Compress(ECodec::Snappy, data);
        std::string plain;
        ASSERT_TRUE(snappy::Uncompress(ours.data(), ours.size(), &plain));
        EXPECT_EQ(TString(plain), data);
        EXPECT_EQ(core->Decode(ours), data);
        EXPECT_EQ(Decompress(ECodec::Snappy, core->Encode(data)), data);
    }
}

TEST(TInteropTest, SizePrefixedFormatsMatchTheCoreCodecs)
{
    struct TCase
    {
        ECodec Id;
        TString CoreName;
    };
    std::vector<TCase> cases{
        {ECodec::Zlib_6, "zlib-6"},
        {ECodec::Zlib_1, "zlib-1"},
        {ECodec::Brotli_5, "brotli_5"},
        {ECodec::Zstd_3, "zstd08_3"},
        {ECodec::Zstd_19, "zstd08_19"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.CoreName);
        const auto* core = NBlockCodecs::Codec(testCase.CoreName);
        for (const auto& data : GetInteropSamples()) {
            EXPECT_EQ(core->Decode(Compress(testCase.Id, data)), data);
            EXPECT_EQ(Decompress(testCase.Id, core->Encode(data)), data);
        }
    }
}

TEST(TInteropTest, ZlibStreamReadAndWrittenByPython)
{
    TScratchDir dir;
    for (const auto& data : GetInteropSamples()) {
        auto ours = Compress(ECodec::Zlib_9, data);
        EXPECT_EQ(ours.substr(0, 8), SizePrefix(data.size()));
        WriteFile(dir.File("in"), TStringBuf(ours).substr(8));
        std::string script = "import sys, zlib; "
                             "d = zlib.decompress(open(sys.argv[1], 'rb').read()); "
                             "open(sys.argv[2], 'wb').write(d); "
                             "open(sys.argv[3], 'wb').write(zlib.compress(d, 3))";
        ASSERT_EQ(Shell(std::string(K_PYTHON_EXECUTABLE) + " -c \"" + script + "\" " + dir.File("in") + " " + dir.File("out") + " " + dir.File("back")), 0);
        EXPECT_EQ(ReadFile(dir.File("out")), data);
        EXPECT_EQ(Decompress(ECodec::Zlib_6, SizePrefix(data.size()) + ReadFile(dir.File("back"))), data);
    }
}

TEST(TInteropTest, BrotliStreamReadByTheLibrary)
{
    for (const auto& data : GetInteropSamples()) {
        for (auto id : {ECodec::Brotli_1, ECodec::Brotli_11}) {
            auto ours = Compress(id, data);
            EXPECT_EQ(ours.substr(0, 8), SizePrefix(data.size()));
            TString decoded(data.size() + 1, '\0');
            size_t decodedSize = decoded.size();
            auto result = BrotliDecoderDecompress(
                ours.size() - 8,
                reinterpret_cast<const uint8_t*>(ours.data() + 8),
                &decodedSize,
                reinterpret_cast<uint8_t*>(decoded.begin()));
            ASSERT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
            EXPECT_EQ(decoded.substr(0, decodedSize), data);
        }
    }
}

TEST(TInteropTest, ZstdFrameReadAndWrittenByTheTool)
{
    TScratchDir dir;
    for (const auto& data : GetInteropSamples()) {
        auto ours = Compress(ECodec::Zstd_5, data);
        EXPECT_EQ(ours.substr(0, 8), SizePrefix(data.size()));
        WriteFile(dir.File("in.zst"), TStringBuf(ours).substr(8));
        ASSERT_EQ(Shell(std::string(KZR_ZSTD_TOOL) + " -q -d -c " + dir.File("in.zst") + " > " + dir.File("out")), 0);
        EXPECT_EQ(ReadFile(dir.File("out")), data);

        WriteFile(dir.File("plain"), data);
        ASSERT_EQ(Shell(std::string(KZR_ZSTD_TOOL) + " -q -7 -c " + dir.File("plain") + " > " + dir.File("back.zst")), 0);
        EXPECT_EQ(Decompress(ECodec::Zstd_1, SizePrefix(data.size()) + ReadFile(dir.File("back.zst"))), data);
    }
}

TEST(TInteropTest, Bzip2StreamReadAndWrittenByTheTool)
{
    TScratchDir dir;
    for (const auto& data : GetInteropSamples()) {
        auto ours = Compress(ECodec::Bzip2_3, data);
        EXPECT_TRUE(ours.StartsWith("BZh3"));
        WriteFile(dir.File("in.bz2"), ours);
        ASSERT_EQ(Shell(std::string(KZR_BZIP2_TOOL) + " -d -c " + dir.File("in.bz2") + " > " + dir.File("out")), 0);
        EXPECT_EQ(ReadFile(dir.File("out")), data);

        WriteFile(dir.File("plain"), data);
        ASSERT_EQ(Shell(std::string(KZR_BZIP2_TOOL) + " -9 -c " + dir.File("plain") + " > " + dir.File("back.bz2")), 0);
        EXPECT_EQ(Decompress(ECodec::Bzip2_1, ReadFile(dir.File("back.bz2"))), data);
    }
}

TEST(TInteropTest, LzmaStreamReadByXz)
{
    TScratchDir dir;
    for (const auto& data : GetInteropSamples()) {
        for (auto id : {ECodec::Lzma_0, ECodec::Lzma_9}) {
            auto ours = Compress(id, data);
            ASSERT_GE(ours.size(), 5u);
            // The .lzma container: properties, the size (all ones: unknown, so the end
            // marker ends the stream), the stream.
            WriteFile(dir.File("in.lzma"), ours.substr(0, 5) + TString(8, '\xff') + ours.substr(5));
            ASSERT_EQ(Shell(std::string(KZR_XZ_TOOL) + " -q -d -c --format=lzma " + dir.File("in.lzma") + " > " + dir.File("out")), 0);
            EXPECT_EQ(ReadFile(dir.File("out")), data);
        }
    }
}

} // namespace
} // namespace NZR::NCompression
