/*
 * Tests the codec table and the behaviour all codecs share, mostly by looping over ids, so a new
 * codec is covered once AllCodecIds lists it. The table tests check identity, refused ids, racing
 * requests and names. The round-trip tests feed whole and split input through Compress and
 * Decompress, also from several threads and with megabytes of data. The corruption tests damage or
 * extend valid compressed forms and expect TErrorException, with the same verdict wherever the
 * input is cut.
 */
#include "codec.h"
#include "codec_test_helpers.h"

#include <zr/zr/core/misc/error.h>

#include <util/string/escape.h>

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace NZR::NCompression {
namespace {

using namespace NTesting;

// The ids GetCodec accepts: 0 to 65 without 6 (QuickLz) and 7, which makes 64.
std::vector<ECodec> AllCodecIds()
{
    std::vector<ECodec> ids;
    for (int id = 0; id <= 65; ++id) {
        if (id != 6 && id != 7) {
            ids.push_back(static_cast<ECodec>(id));
        }
    }
    return ids;
}

////////////////////////////////////////////////////////////////////////////////

TEST(TCodecTableTest, EveryIdHasItsOwnStableCodec)
{
    std::set<ICodec*> seen;
    for (auto id : AllCodecIds()) {
        auto* codec = GetCodec(id);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codec->GetId(), id) << static_cast<int>(id);
        EXPECT_EQ(GetCodec(id), codec);
        // The insert fails if two ids were given the same object.
        EXPECT_TRUE(seen.insert(codec).second) << static_cast<int>(id);
    }
    EXPECT_NE(GetCodec(ECodec::Zlib_6), GetCodec(ECodec::Zlib_1));
    // GzipNormal is another name for the number of Zlib_6, so both reach the same slot; likewise
    // Zstd reports itself as Zstd_3.
    EXPECT_EQ(GetCodec(ECodec::GzipNormal), GetCodec(ECodec::Zlib_6));
    EXPECT_EQ(GetCodec(ECodec::Zstd)->GetId(), ECodec::Zstd_3);
}

TEST(TCodecTableTest, IdsWithoutCodecThrow)
{
    struct TCase
    {
        int Id;
        TString QuotedName;
    };
    // 6 and 7 lie inside the table's range and 66 is the first past it. The negative ids become
    // 200 and 255 as unsigned bytes and so fail the upper bound, but the message must still show
    // the id as it was passed.
    std::vector<TCase> cases{
        {6, "\"quick_lz\""},
        {7, "\"ECodec(7)\""},
        {66, "\"ECodec(66)\""},
        {127, "\"ECodec(127)\""},
        {-56, "\"ECodec(-56)\""},
        {-1, "\"ECodec(-1)\""},
    };
    for (const auto& testCase : cases) {
        // The second attempt shows that a refusal leaves no state behind that would change the
        // next answer.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                GetCodec(static_cast<ECodec>(testCase.Id));
                ADD_FAILURE() << testCase.Id;
            } catch (const TErrorException& ex) {
                EXPECT_EQ(ex.Error().GetCode(), EErrorCode::Generic);
                EXPECT_EQ(ex.Error().GetMessage(), "Unsupported compression codec " + testCase.QuotedName);
            }
        }
    }
}

TEST(TCodecTableTest, FirstRequestsFromManyThreadsShareOneObject)
{
    constexpr int ThreadCount = 8;
    std::vector<ICodec*> results(ThreadCount);
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    for (int index = 0; index < ThreadCount; ++index) {
        threads.emplace_back([&, index] {
            // Holds the threads until all have been started, so that their GetCodec calls overlap
            // as much as possible.
            while (!go.load()) {
            }
            // Each thread writes its own element and the vector is read after the joins, so no
            // lock is needed.
            results[index] = GetCodec(ECodec::Bzip2_4);
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto* codec : results) {
        EXPECT_EQ(codec, results.front());
    }
}

TEST(TCodecIdFormatTest, CanonicalAndUnderscoreNames)
{
    struct TCase
    {
        int Id;
        TString Plain;
        TString Lower;
    };
    // Id 7 has no name, so both formats fall back to the type and number, and the lower-case
    // format leaves that text as it is.
    std::vector<TCase> cases{
        {0, "None", "none"},
        {2, "Zlib_6", "zlib_6"},
        {3, "Zlib_9", "zlib_9"},
        {5, "Lz4HighCompression", "lz4_high_compression"},
        {6, "QuickLz", "quick_lz"},
        {7, "ECodec(7)", "ECodec(7)"},
        {8, "Brotli_3", "brotli_3"},
        {17, "Brotli_10", "brotli_10"},
        {28, "Zstd_3", "zstd_3"},
        {47, "Lzma_0", "lzma_0"},
        {65, "Bzip2_9", "bzip2_9"},
    };
    for (const auto& testCase : cases) {
        auto id = static_cast<ECodec>(testCase.Id);
        EXPECT_EQ(Format("%v", id), testCase.Plain);
        EXPECT_EQ(Format("%lv", id), testCase.Lower);
        EXPECT_EQ(Format("%Qlv", id), "\"" + testCase.Lower + "\"");
    }
    EXPECT_EQ(TEnumTraits<ECodec>::GetDomainValues().size(), 73u);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TNoneCodecTest, SingleRangePassesThroughAndVectorsAreCopied)
{
    auto* codec = GetCodec(ECodec::None);
    auto block = MakeRef("payload");
    // Equal addresses and holders prove that the result shares the input's memory instead of
    // copying it.
    for (auto result : {codec->Compress(block), codec->Decompress(block)}) {
        EXPECT_EQ(result.Begin(), block.Begin());
        EXPECT_EQ(result.Size(), block.Size());
        EXPECT_EQ(result.GetHolder(), block.GetHolder());
    }

    std::vector<TSharedRef> parts{MakeRef("12"), MakeRef(""), MakeRef("345")};
    EXPECT_EQ(ToString(codec->Compress(parts)), "12345");
    EXPECT_EQ(ToString(codec->Decompress(parts)), "12345");
    EXPECT_EQ(codec->Compress(std::vector<TSharedRef>{}).Size(), 0u);

    // Unlike the codecs built on TCodecBase, which send a vector of one block down the
    // single-block path, None copies here.
    std::vector<TSharedRef> one{block};
    auto copy = codec->Compress(one);
    EXPECT_EQ(ToString(copy), "payload");
    EXPECT_NE(copy.Begin(), block.Begin());
}

////////////////////////////////////////////////////////////////////////////////

struct TSample
{
    TString Name;
    TString Data;
};

// The shared samples of up to 256 KiB; the limit matters because the round-trip test runs them
// through every codec, the slow ones included.
std::vector<TSample> GetSamples()
{
    std::vector<TSample> samples;
    for (auto& sample : NBlockCodecs::NTesting::Samples()) {
        // The largest samples are kept for the fast codecs (below).
        if (sample.Data.size() <= 256 * 1024) {
            samples.push_back({sample.Name, sample.Data});
        }
    }
    return samples;
}

// Its tests run once for each id, which GetParam returns.
class TCodecRoundTripTest
    : public ::testing::TestWithParam<ECodec>
{ };

TEST_P(TCodecRoundTripTest, WholeAndSplitInputs)
{
    auto* codec = GetCodec(GetParam());
    for (const auto& sample : GetSamples()) {
        SCOPED_TRACE(sample.Name);
        auto input = MakeRef(sample.Data);

        auto compressed = codec->Compress(input);
        EXPECT_EQ(ToString(codec->Decompress(compressed)), sample.Data);

        // Compressing one range in a vector is the one-range path.
        EXPECT_EQ(ToString(codec->Compress(std::vector<TSharedRef>{input})), ToString(compressed));

        // Input split into ranges (with empty ones) may compress differently but decodes
        // to the same bytes.
        auto parts = SplitAt(input, {0, 1, sample.Data.size() / 3, sample.Data.size() / 3, sample.Data.size() - 1});
        // The repeated offset puts an empty range in the middle: 9 bytes are cut at 0, 1, 3, 3 and
        // 8, giving ranges of 0, 1, 2, 0, 5 and 1 bytes.
        auto compressedParts = codec->Compress(parts);
        EXPECT_EQ(ToString(codec->Decompress(compressedParts)), sample.Data);

        // Compressed input split anywhere decodes the same.
        for (size_t step : {1, 7, 4096}) {
            // Keeps the number of ranges near 2000 at most, so single-byte steps run only for
            // compressed forms of up to 2000 bytes and steps of 7 for up to 14006.
            if (compressed.Size() / step > 2000) {
                continue;
            }
            EXPECT_EQ(ToString(codec->Decompress(SplitEvery(compressed, step))), sample.Data) << step;
        }
        // The early cuts fall within, at the end of and just after the 8-byte stored size that the
        // Zlib, Brotli and Zstd forms begin with.
        EXPECT_EQ(
            ToString(codec->Decompress(SplitAt(compressed, {0, 3, 5, 8, 9, 16, compressed.Size() / 2}))),
            sample.Data);
    }
}

TEST_P(TCodecRoundTripTest, EmptyVector)
{
    auto* codec = GetCodec(GetParam());
    // With no blocks there is not even an empty range to read, yet the result must be a form that
    // decodes to nothing.
    auto compressed = codec->Compress(std::vector<TSharedRef>{});
    EXPECT_EQ(codec->Decompress(compressed).Size(), 0u);
}

// One codec object serves many threads at once (one id per codec class).
TEST(TCodecConcurrencyTest, SharedCodecsRoundTripFromManyThreads)
{
    auto data = NBlockCodecs::NTesting::Mixed(50000);
    for (auto id : {ECodec::Snappy, ECodec::Lz4, ECodec::Zlib_6, ECodec::Brotli_3, ECodec::Zstd_3, ECodec::Lzma_1, ECodec::Bzip2_1}) {
        auto* codec = GetCodec(id);
        std::vector<std::thread> threads;
        std::atomic<int> failures = 0;
        for (int index = 0; index < 4; ++index) {
            threads.emplace_back([&, index] {
                // Every thread's data has a different length, so output mixed up between threads
                // would not compare equal.
                auto input = MakeRef(data + TString(index, 'x'));
                for (int iteration = 0; iteration < 3; ++iteration) {
                    // The middle iteration sends split input and the others a single range, so
                    // both source types are in use at the same time.
                    auto parts = iteration == 1 ? SplitEvery(input, 1000 + index) : std::vector<TSharedRef>{input};
                    if (ToString(codec->Decompress(codec->Compress(parts))) != ToString(input)) {
                        ++failures;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(failures.load(), 0) << Format("%v", id);
    }
}

// The ids are listed during static initialisation, which is fine because AllCodecIds only makes
// numbers and creates no codec. Test names must be unique and made of letters, digits and
// underscores, as the canonical id names are.
INSTANTIATE_TEST_SUITE_P(
    AllCodecs,
    TCodecRoundTripTest,
    ::testing::ValuesIn(AllCodecIds()),
    [](const auto& info) {
        return std::string(Format("%v", info.param));
    });

TEST(TCodecLargeInputTest, FastCodecsRoundTripMegabytes)
{
    auto text = NBlockCodecs::NTesting::Mixed(3 << 20);
    // Random bytes hardly compress, so the compressed form stays about as large as the input, the
    // opposite case to the mixed text.
    auto random = NBlockCodecs::NTesting::RandomBytes(3 << 20, 5);
    for (auto id : {ECodec::None, ECodec::Snappy, ECodec::Lz4, ECodec::Lz4HighCompression, ECodec::Zlib_1, ECodec::Zstd_1, ECodec::Brotli_1, ECodec::Lzma_0, ECodec::Bzip2_1}) {
        auto* codec = GetCodec(id);
        for (const auto& data : {text, random}) {
            auto input = MakeRef(data);
            EXPECT_EQ(ToString(codec->Decompress(codec->Compress(input))), data) << Format("%v", id);
            // 3145728 bytes make 32 ranges here, the last one shorter. The compressed form is then
            // cut at 65536, unrelated to the ranges it was made from.
            auto parts = SplitEvery(input, 100000);
            EXPECT_EQ(ToString(codec->Decompress(SplitEvery(codec->Compress(parts), 65536))), data) << Format("%v", id);
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

// Truncations and corruptions of a valid compressed form end in the framework's error (or,
// where the corruption keeps the data decodable, in some output), never in a crash or a
// hang.
TEST(TCodecCorruptionTest, DamagedInputsThrowFrameworkErrors)
{
    auto data = NBlockCodecs::NTesting::Mixed(20000);
    for (auto id : AllCodecIds()) {
        // To None any bytes are a valid form, so nothing can be damaged.
        if (id == ECodec::None) {
            continue;
        }
        SCOPED_TRACE(Format("%v", id));
        auto* codec = GetCodec(id);
        auto compressed = ToString(codec->Compress(MakeRef(data)));

        // Every proper prefix fails.
        for (size_t length : {size_t(1), size_t(4), size_t(7), compressed.size() / 2, compressed.size() - 1}) {
            EXPECT_THROW(codec->Decompress(MakeRef(compressed.substr(0, length))), TErrorException) << length;
        }

        // Flipped bytes either fail with the framework's error or decode to something.
        for (size_t position : {size_t(0), size_t(5), size_t(9), compressed.size() / 2, compressed.size() - 2}) {
            // XOR with a non-zero constant changes the byte whatever its value was.
            auto damaged = compressed.substr(0, position) + TString(1, static_cast<char>(compressed[position] ^ 0x5a)) + compressed.substr(position + 1);
            try {
                // The output is not checked, as some damage still decodes; an exception of any
                // other type would escape the catch and fail the test.
                codec->Decompress(MakeRef(damaged));
            } catch (const TErrorException&) {
            }
        }
    }
}

// One codec id of each decoder.
const std::vector<ECodec> OneIdPerDecoder = {
    ECodec::Snappy,
    ECodec::Lz4,
    ECodec::Zlib_6,
    ECodec::Brotli_3,
    ECodec::Zstd_3,
    ECodec::Lzma_5,
    ECodec::Bzip2_1,
};

// Reports only the verdict and drops the output. Just TErrorException counts as a refusal; other
// exceptions pass through to the test.
bool Decodes(ICodec* codec, const std::vector<TSharedRef>& parts)
{
    try {
        codec->Decompress(parts);
        return true;
    } catch (const TErrorException&) {
        return false;
    }
}

// Decodes the input whole and cut in two at each of the given offsets; every way must
// give the same verdict. Returns whether the input decoded.
bool DecodesTheSameWhereverCut(ICodec* codec, const TString& input, const std::vector<size_t>& cuts)
{
    auto ref = MakeRef(input);
    // One range in a vector is read through the contiguous source, while the cut inputs below go
    // through the source over several ranges, so the two are compared with each other.
    bool whole = Decodes(codec, {ref});
    for (auto cut : cuts) {
        EXPECT_EQ(Decodes(codec, SplitAt(ref, {cut})), whole) << "cut at " << cut << " of " << input.size();
    }
    return whole;
}

// Every offset that leaves both parts non-empty: size 4 gives 1, 2 and 3, and sizes 0 and 1 give
// none.
std::vector<size_t> AllCuts(size_t size)
{
    std::vector<size_t> cuts;
    for (size_t cut = 1; cut < size; ++cut) {
        cuts.push_back(cut);
    }
    return cuts;
}

// A decoder sees the end of the compressed form: an unfinished form fails, however the
// input is cut.
TEST(TCodecCorruptionTest, EveryPrefixFailsWhereverCut)
{
    // Small on purpose: the loop below decodes each prefix three times, so the work grows with the
    // square of the compressed size.
    auto data = NBlockCodecs::NTesting::Text(3000);
    for (auto id : OneIdPerDecoder) {
        SCOPED_TRACE(Format("%v", id));
        auto* codec = GetCodec(id);
        auto compressed = ToString(codec->Compress(MakeRef(data)));
        ASSERT_TRUE(DecodesTheSameWhereverCut(codec, compressed, AllCuts(compressed.size())));
        // Starts at 1 because empty input is not an error for every decoder: bzip2 takes it as no
        // data.
        for (size_t length = 1; length < compressed.size(); ++length) {
            // One cut falls in the middle and one leaves the last byte alone; for length 1 both
            // are 0, which makes the first part empty.
            EXPECT_FALSE(DecodesTheSameWhereverCut(codec, compressed.substr(0, length), {length / 2, length - 1})) << length;
        }
    }
}

// Formats whose end is known refuse bytes after it: garbage, or a second stream (bzip2
// reads streams back to back by design and the LZ4 framing has no end).
TEST(TCodecCorruptionTest, TrailingBytesAreRefusedWhereverCut)
{
    auto data = NBlockCodecs::NTesting::Text(5000);
    for (auto id : OneIdPerDecoder) {
        SCOPED_TRACE(Format("%v", id));
        auto* codec = GetCodec(id);
        auto compressed = ToString(codec->Compress(MakeRef(data)));
        std::vector<TString> trailers = {"garbage!", TString(1, '\0')};
        if (id != ECodec::Bzip2_1 && id != ECodec::Lz4) {
            trailers.push_back(compressed);
            // The stream of no data, without the stored size where the format has one.
            auto empty = ToString(codec->Compress(MakeRef("")));
            // These formats store the size in 8 bytes before the stream. Without them the trailer
            // is a bare stream that adds no output, so comparing the output's length with the
            // stored size could not reveal it.
            bool sized = id == ECodec::Zlib_6 || id == ECodec::Brotli_3 || id == ECodec::Zstd_3;
            trailers.push_back(sized ? empty.substr(8) : empty);
        }
        for (const auto& trailer : trailers) {
            auto input = compressed + trailer;
            auto size = compressed.size();
            // The cuts lie before the form's last byte, exactly at its end and one byte into the
            // trailer, so the decoder meets the end of the form in the middle of a range, at its
            // edge and just before a new one.
            EXPECT_FALSE(DecodesTheSameWhereverCut(codec, input, {1, size - 1, size, size + 1})) << EscapeC(trailer);
        }
    }
}

} // namespace
} // namespace NZR::NCompression
