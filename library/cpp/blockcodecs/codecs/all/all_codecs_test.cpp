// Every registered codec name and alias, through one table: each is found, names the
// right codec, round-trips every sample, and meets cut or damaged blocks with a
// core-library error (or, for a damaged block of a format without checksums, with some
// output), never with a crash or another kind of exception.
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

#include <random>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

namespace {
struct TName
{
    TString Name;
    TString Canonical; // the Name() of the codec it finds
};

std::vector<TName> AllNames()
{
    std::vector<TName> r;
    auto add = [&](const TString& name, const TString& canonical = {}) {
        r.push_back({name, canonical.empty() ? name : canonical});
    };
    add("null");
    for (int i = 1; i <= 22; ++i) {
        add("zstd08_" + ToString(i));
        add("zstd_" + ToString(i), "zstd08_" + ToString(i));
    }
    for (int i = 1; i <= 11; ++i) {
        add("brotli_" + ToString(i));
    }
    for (int i = 1; i <= 9; ++i) {
        add("bzip2-" + ToString(i));
    }
    add("bzip2", "bzip2-6");
    for (int i = 0; i <= 2; ++i) {
        add("fastlz-" + ToString(i));
    }
    add("fastlz", "fastlz-0");
    for (int i = 1; i <= 22; ++i) {
        add("zstd06_" + ToString(i));
    }
    for (int m = 10; m <= 20; ++m) {
        add("lz4-fast" + ToString(m) + "-fast");
        add("lz4-fast" + ToString(m) + "-safe");
    }
    add("lz4-hc-fast");
    add("lz4-hc-safe");
    add("lz4-fast-safe", "lz4-fast14-safe");
    add("lz4-fast-fast", "lz4-fast14-fast");
    add("lz4", "lz4-fast14-safe");
    add("lz4fast", "lz4-fast14-fast");
    add("lz4hc", "lz4-hc-safe");
    for (int i = 0; i <= 9; ++i) {
        add("lzma-" + ToString(i));
    }
    add("lzma", "lzma-5");
    add("snappy");
    for (int i = 0; i <= 9; ++i) {
        add("zlib-" + ToString(i));
    }
    add("zlib", "zlib-6");
    return r;
}

// The slowest compressors skip the biggest samples in the damage tests below; the
// round trip gives every codec every sample.
bool IsSlow(TStringBuf name)
{
    return name == "brotli_10" || name == "brotli_11" || name.StartsWith("zstd08_2") || name == "zstd08_19" ||
        name.StartsWith("zstd_2") || name == "zstd_19";
}

void PrintTo(const TName& name, std::ostream* os)
{
    *os << name.Name;
}

class TEveryCodec : public ::testing::TestWithParam<TName>
{
};

std::string TestName(const ::testing::TestParamInfo<TName>& info)
{
    std::string s(info.param.Name.data(), info.param.Name.size());
    for (char& c : s) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return s;
}
}

TEST(TAllCodecs, NamesAndAliases)
{
    for (const TName& n : AllNames()) {
        const ICodec* c = Codec(n.Name);
        EXPECT_EQ(c->Name(), n.Canonical) << n.Name;
        EXPECT_EQ(c, Codec(n.Canonical)) << n.Name;
    }
    for (TStringBuf bad : {"brotli", "zstd06", "brotli_0", "brotli_12", "zstd06_23", "zlib-10", "bzip2-0", "lz4-fast9-safe",
             "lz4-fast21-fast", "fastlz-3", "lzma-10", "Null", "zstd08_23", ""}) {
        EXPECT_THROW(Codec(bad), TNotFound) << bad;
    }
}

TEST_P(TEveryCodec, RoundTrip)
{
    const ICodec* c = Codec(GetParam().Name);
    for (const TSample& sample : Samples()) {
        const TString packed = c->Encode(sample.Data);
        ASSERT_LE(packed.size(), c->MaxCompressedLength(sample.Data)) << sample.Name;
        ASSERT_EQ(c->GetDecompressedLength(packed), sample.Data.size()) << sample.Name;
        ASSERT_TRUE(c->Decode(packed) == sample.Data) << sample.Name;
    }
}

// A block cut anywhere either fails with a core-library error or (when only bytes that
// the decoder does not need are gone) gives back the original: never other bytes.
TEST_P(TEveryCodec, CutBlocks)
{
    const ICodec* c = Codec(GetParam().Name);
    if (GetParam().Canonical == "null") {
        return; // every cut of a null block is a valid block
    }
    for (const TSample& sample : Samples()) {
        if (sample.Data.empty() || (sample.Data.size() > 100000 && IsSlow(GetParam().Name))) {
            continue;
        }
        const TString packed = c->Encode(sample.Data);
        // Every cut near the ends (headers, length fields, checksums), fewer for big
        // blocks, where each cut costs a decoding of the whole block.
        const size_t span = packed.size() > 100000 ? 8 : 64;
        std::vector<size_t> cuts;
        for (size_t cut = 0; cut < packed.size() && cut < span; ++cut) {
            cuts.push_back(cut);
        }
        for (size_t back = 1; back < span && back < packed.size(); ++back) {
            cuts.push_back(packed.size() - back);
        }
        cuts.push_back(packed.size() / 2);
        for (size_t cut : cuts) {
            try {
                const TString out = c->Decode(TStringBuf(packed).substr(0, cut));
                ASSERT_TRUE(out == sample.Data) << sample.Name << ", cut at " << cut << " of " << packed.size();
            } catch (const kexception&) {
            }
        }
    }
}

// Damaged bytes: an error, or an output of the announced length (formats without
// checksums cannot tell); never a crash or a foreign exception.
TEST_P(TEveryCodec, DamagedBlocks)
{
    const ICodec* c = Codec(GetParam().Name);
    std::mt19937 rng(17);
    for (const TString& data : {Mixed(20000), Text(3000), RandomBytes(3000)}) {
        const TString packed = c->Encode(data);
        for (int round = 0; round < 300; ++round) {
            TString bad = packed;
            const int flips = 1 + round % 3;
            for (int i = 0; i < flips; ++i) {
                // Spare the length field mostly: it is only the size of the output.
                const size_t pos = packed.size() > 8 && round % 10 ? 8 + rng() % (packed.size() - 8) : rng() % packed.size();
                bad.begin()[pos] ^= char(1 << (rng() % 8));
            }
            try {
                if (c->GetDecompressedLength(bad) > FuzzMaxDecodedLength) {
                    continue;
                }
                const TString out = c->Decode(bad);
                ASSERT_LE(out.size(), c->GetDecompressedLength(bad));
            } catch (const kexception&) {
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Names, TEveryCodec, ::testing::ValuesIn(AllNames()), TestName);
