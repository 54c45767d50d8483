#include <util/system/testing/source_lines.h>
#include <util/system/testing/source_lines.h>
#include "brotli.h"

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <brotli/decode.h>

using namespace NBlockCodecs::NTesting;

namespace {
TString Compress(TStringBuf data, int quality = 5)
{
    TStringStream sink;
    TBrotliCompress out(&sink, quality);
    out.Write(data.data(), data.size());
    out.Finish();
    return sink.Str();
}

// Reads until the first 0, in reads of `chunk` bytes.
TString ReadUntilZero(IInputStream& in, size_t chunk = 1000)
{
    TString r;
    TString buf(chunk, '\0');
    while (const size_t n = in.Read(buf.begin(), chunk)) {
        r.append(buf.data(), n);
    }
    return r;
}

TString Decompress(TStringBuf data, size_t bufferSize = 8192, size_t chunk = 1000)
{
    TMemoryInput source(data);
    TBrotliDecompress in(&source, bufferSize);
    return ReadUntilZero(in, chunk);
}

TString ErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const kexception& e) {
        return ::NTesting::MaskSourceLines(e.what());
    }
    return "no error";
}

// An output stream that fails every write after the first `limit` bytes.
class TFailingOutput : public IOutputStream
{
public:
    explicit TFailingOutput(size_t limit)
        : Limit_(limit)
    {
    }

    size_t Written = 0;

private:
    void DoWrite(const void*, size_t len) override
    {
        if (Written + len > Limit_) {
            kthrow kexception() << "sink is full";
        }
        Written += len;
    }

    size_t Limit_;
};

const TString Loc = "library/cpp/streams/brotli/brotli.cpp:";
}

TEST(TBrotliStreams, RoundTrip)
{
    for (const TSample& sample : Samples()) {
        const TString packed = Compress(sample.Data);
        ASSERT_TRUE(Decompress(packed) == sample.Data) << sample.Name;
        // Tiny input buffer and tiny reads.
        if (sample.Data.size() < 200000) {
            ASSERT_TRUE(Decompress(packed, 1, 7) == sample.Data) << sample.Name;
        }
    }
    // Many small writes make the same stream content.
    const TString text = Text(100000);
    TStringStream sink;
    {
        TBrotliCompress out(&sink, 1);
        for (size_t i = 0; i < text.size(); i += 777) {
            out.Write(text.data() + i, std::min<size_t>(777, text.size() - i));
        }
    }
    EXPECT_TRUE(Decompress(sink.Str()) == text);
}

TEST(TBrotliStreams, EmptyStreamAndEmptySource)
{
    const TString empty = Compress("");
    EXPECT_FALSE(empty.empty());
    TMemoryInput source(empty);
    TBrotliDecompress in(&source, 8192);
    char c;
    EXPECT_EQ(in.Read(&c, 1), 0u);
    EXPECT_EQ(in.Read(&c, 1), 0u);

    EXPECT_EQ(ErrorOf([] { Decompress(""); }), Loc + "N: Input stream is incomplete");
}

// Streams one after another read as their concatenation; an empty one in between makes
// one Read return 0.
TEST(TBrotliStreams, ConcatenatedStreams)
{
    const TString a = Text(5000);
    const TString b = RandomBytes(3000);
    EXPECT_TRUE(Decompress(Compress(a) + Compress(b)) == a + b);

    const TString joined = Compress(a) + Compress("") + Compress(b);
    TMemoryInput source(joined);
    TBrotliDecompress in(&source, 100);
    EXPECT_TRUE(ReadUntilZero(in) == a);
    EXPECT_TRUE(ReadUntilZero(in) == b);
    EXPECT_EQ(ReadUntilZero(in), "");
}

TEST(TBrotliStreams, CutAndGarbageSources)
{
    // A cut source: the bytes that can be decoded come first, then the error.
    const TString text = Text(300000);
    const TString packed = Compress(text);
    TMemoryInput source(TStringBuf(packed).substr(0, packed.size() / 2));
    TBrotliDecompress in(&source, 8192);
    TString partial;
    TString buf(1000, '\0');
    const TString error = ErrorOf([&] {
        while (const size_t n = in.Read(buf.begin(), buf.size())) {
            partial.append(buf.data(), n);
        }
    });
    EXPECT_EQ(error, Loc + "N: Input stream is incomplete");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_LT(partial.size(), text.size());
    EXPECT_TRUE(TStringBuf(text).StartsWith(partial));

    EXPECT_EQ(ErrorOf([] { Decompress("this is not brotli data at all"); }),
        Loc + "N: Brotli decoder failed to decompress buffer: " + BrotliDecoderErrorString(BROTLI_DECODER_ERROR_FORMAT_PADDING_1));
    // A finished stream followed by bytes that are no stream.
    EXPECT_TRUE(TStringBuf(ErrorOf([&] { Decompress(Compress("abc") + "\xff\xff\xff"); })).StartsWith(Loc + "N: Brotli decoder failed to decompress buffer: "));
}

// After Flush everything written so far decodes from the sink, before the stream ends.
TEST(TBrotliStreams, Flush)
{
    TStringStream sink;
    TBrotliCompress out(&sink, 11);
    const TString first = Text(10000);
    out.Write(first.data(), first.size());
    out.Flush();
    TMemoryInput source(sink.Str());
    TBrotliDecompress in(&source, 8192);
    TString got;
    TString buf(4096, '\0');
    while (got.size() < first.size()) {
        const size_t n = in.Read(buf.begin(), buf.size());
        ASSERT_GT(n, 0u);
        got.append(buf.data(), n);
    }
    EXPECT_TRUE(got == first);

    out.Write("tail", 4);
    out.Finish();
    EXPECT_TRUE(Decompress(sink.Str()) == first + "tail");
    out.Finish(); // a second Finish does nothing
    out.Flush();
}

// Finish and the destructor finish once; a sink failing during the destructor's finish
// is swallowed, one failing in Finish is reported and the stream is finished anyway.
TEST(TBrotliStreams, FinishingAndFailingSinks)
{
    {
        TStringStream sink;
        {
            TBrotliCompress out(&sink, 5);
            out.Write("abc", 3);
            out.Finish();
        }
        EXPECT_EQ(Decompress(sink.Str()), "abc");
    }
    const TString noise = RandomBytes(100000);
    {
        TFailingOutput sink(10);
        EXPECT_NO_THROW({
            TBrotliCompress out(&sink, 5);
            out.Write(noise.data(), 1000);
        });
    }
    {
        TFailingOutput sink(10);
        TBrotliCompress out(&sink, 5);
        out.Write(noise.data(), 1000);
        const TString error = ErrorOf([&] { out.Finish(); });
        EXPECT_TRUE(TStringBuf(error).StartsWith("library/cpp/streams/brotli/brotli_test.cpp:")) << error;
        EXPECT_TRUE(TStringBuf(error).EndsWith(": sink is full")) << error;
        EXPECT_NO_THROW(out.Finish());
    }
}

TEST(TBrotliStreamsDeathTest, WriteAfterFinish)
{
    EXPECT_DEATH({
        TStringStream sink;
        TBrotliCompress out(&sink, 5);
        out.Finish();
        out.Write("x", 1);
    },
        "");
}

// The streams are the brotli tool's format, both ways.
TEST(TBrotliStreams, InteroperatesWithBrotliTool)
{
    const std::string tool = K_BROTLI_TOOL;
    TScratchDir dir;
    const std::vector<TSample> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i) {
        const std::string tag = dir.File(std::to_string(i));
        WriteFile(tag + ".br", Compress(samples[i].Data, 9));
        ASSERT_EQ(Shell("'" + tool + "' -d -c '" + tag + ".br' > '" + tag + ".out'"), 0);
        ASSERT_TRUE(ReadFile(tag + ".out") == samples[i].Data) << samples[i].Name;
        WriteFile(tag, samples[i].Data);
        ASSERT_EQ(Shell("'" + tool + "' -q 3 -c '" + tag + "' > '" + tag + ".tool.br'"), 0);
        ASSERT_TRUE(Decompress(ReadFile(tag + ".tool.br")) == samples[i].Data) << samples[i].Name;
    }
}
