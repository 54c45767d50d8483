/*
 * Checks TZLibCompress from the outside: input goes through the compressor into an in-memory
 * slave, and the bytes that arrive are decoded with zlib's own inflate and compared with the
 * input. Compress covers cases that need just the finished bytes, while tests about write sizes,
 * flushing or finishing hold the stream and its slave themselves. Failures are checked through
 * ThrownMessage or EXPECT_THROW. The sample input is deterministic, so compressed results can be
 * compared with each other.
 */
#include "zlib.h"

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

namespace {
// Records every write it receives.
class TRecordingOutput : public IOutputStream
{
public:
    std::string Data;
    // The length of each write in arrival order, so a test can check the buffer limit per write
    // and not just the total.
    std::vector<size_t> Writes;
    size_t Flushes = 0;
    size_t Finishes = 0;

private:
    void DoWrite(const void* buf, size_t len) override
    {
        Data.append(static_cast<const char*>(buf), len);
        Writes.push_back(len);
    }

    void DoFlush() override
    {
        ++Flushes;
    }

    void DoFinish() override
    {
        ++Finishes;
    }
};

// Throws on each write, so an error appears as soon as the compressor hands over its first buffer.
class TFailingOutput : public IOutputStream
{
private:
    void DoWrite(const void*, size_t) override
    {
        kthrow kexception() << "slave is full";
    }
};

struct TInflated
{
    std::string Data;
    int Result = Z_OK; // of the last inflate call
    size_t Unused = 0; // input bytes left over after the end of the stream
};

// Decodes input through a 4096-byte buffer until the stream ends, an error occurs or the input
// runs out. The sign and size of windowBits choose the framing: 15 for zlib, 31 (15 + 16) for
// gzip, -15 for raw deflate. A truncated or merely flushed stream is reported through Result, not
// as a test failure here.
TInflated Inflate(const std::string& input, int windowBits, const std::string& dict = {})
{
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, windowBits), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    TInflated result;
    char buf[4096];
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof(buf);
        result.Result = inflate(&z, Z_SYNC_FLUSH);
        // inflate stops here before producing any data, so retrying loses nothing. Without a
        // dictionary the code falls through and the caller sees Z_NEED_DICT.
        if (result.Result == Z_NEED_DICT && !dict.empty()) {
            EXPECT_EQ(inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())), Z_OK);
            continue;
        }
        result.Data.append(buf, sizeof(buf) - z.avail_out);
        // Consumed input alone is not enough to stop: a full output buffer may mean that more
        // decoded data is waiting inside zlib.
        if (result.Result != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) {
            break;
        }
    }
    result.Unused = z.avail_in;
    inflateEnd(&z);
    return result;
}

// Returns exactly size bytes of repetitive but not constant text. The numbers run 0, 919, 838 and
// so on, and the last line is cut wherever the size falls.
std::string SampleText(size_t size)
{
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) {
        text += "line " + std::to_string(i * 7919 % 1000) + " of the sample text\n";
    }
    text.resize(size);
    return text;
}

// Replaces params.Slave with its own recorder, which is why callers may pass nullptr. The recorder
// is declared before the compressor so that it is still alive when the compressor is destroyed.
std::string Compress(TZLibCompress::TParams params, const std::string& input)
{
    TRecordingOutput out;
    params.Slave = &out;
    TZLibCompress z(params);
    z.Write(input.data(), input.size());
    z.Finish();
    return out.Data;
}

// Catches E and types derived from it; another exception type escapes and fails the test. The text
// returned when nothing is thrown contains none of the expected messages, so the callers' searches
// fail too.
template <class E, class F>
std::string ThrownMessage(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no exception)";
}
}

TEST(ZLibCompressTest, RoundTripInEveryFraming)
{
    const std::string text = SampleText(200000);
    const struct
    {
        ZLib::StreamType Type;
        int WindowBits;
    } cases[] = {
        {ZLib::ZLib, 15},
        {ZLib::GZip, 31},
        {ZLib::Raw, -15},
        {ZLib::Auto, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.Type));
        const std::string compressed = Compress(TZLibCompress::TParams(nullptr).SetType(c.Type), text);
        EXPECT_LT(compressed.size(), text.size() / 4);
        const TInflated inflated = Inflate(compressed, c.WindowBits);
        EXPECT_EQ(inflated.Result, Z_STREAM_END);
        EXPECT_EQ(inflated.Unused, 0u);
        EXPECT_TRUE(inflated.Data == text);
    }
    // Auto writes exactly what ZLib writes.
    EXPECT_EQ(Compress(TZLibCompress::TParams(nullptr).SetType(ZLib::Auto), text),
        Compress(TZLibCompress::TParams(nullptr).SetType(ZLib::ZLib), text));
}

TEST(ZLibCompressTest, ConstructionErrors)
{
    TRecordingOutput out;
    TZLibCompress::TParams badType(&out);
    // One past Raw, the last enumerator.
    badType.Type = static_cast<ZLib::StreamType>(4);
    const std::string typeMessage = ThrownMessage<TZLibError>([&] { TZLibCompress z(badType); });
    EXPECT_NE(typeMessage.find("util/stream/zlib.cpp:"), std::string::npos) << typeMessage;
    EXPECT_NE(typeMessage.find(": invalid compression type: 4"), std::string::npos) << typeMessage;

    TZLibCompress::TParams tiny(&out);
    tiny.BufLen = 15;
    EXPECT_NE(ThrownMessage<kexception>([&] { TZLibCompress z(tiny); }).find(": ZLib buffer too small"), std::string::npos);
    EXPECT_TRUE(out.Data.empty());
}

TEST(ZLibCompressTest, SlaveGetsAtMostOneBufferPerWrite)
{
    const std::string text = SampleText(100000);
    // The smallest permitted size, one far below a single input write, and the default.
    for (size_t bufLen : {16, 100, 8192}) {
        TRecordingOutput out;
        TZLibCompress::TParams params(&out);
        params.BufLen = bufLen;
        params.CompressionLevel = 0; // stored blocks: as much output as input
        {
            TZLibCompress z(params);
            // Input pieces do not line up with any buffer size: 30 writes of 3333 bytes, then one
            // of 10.
            for (size_t pos = 0; pos < text.size(); pos += 3333) {
                z.Write(text.data() + pos, std::min<size_t>(3333, text.size() - pos));
            }
            z.Flush();
            // Leaves input pending after the flush, so the destructor has both data and the end of
            // the stream to write.
            z.Write(text.data(), 10);
        } // the destructor finishes
        ASSERT_FALSE(out.Writes.empty());
        for (size_t len : out.Writes) {
            EXPECT_LE(len, bufLen);
        }
        EXPECT_EQ(out.Flushes, 0u);
        EXPECT_EQ(out.Finishes, 0u);
        const TInflated inflated = Inflate(out.Data, 15);
        EXPECT_EQ(inflated.Result, Z_STREAM_END);
        EXPECT_TRUE(inflated.Data == text + text.substr(0, 10)) << bufLen;
    }
}

TEST(ZLibCompressTest, LevelAboveNineIsNine)
{
    const std::string text = SampleText(50000);
    const auto level = [&](size_t l) {
        return Compress(TZLibCompress::TParams(nullptr).SetCompressionLevel(l), text);
    };
    EXPECT_EQ(level(12), level(9));
    // Shows that the level reaches zlib; otherwise the equality above would prove nothing.
    EXPECT_NE(level(1), level(9));
}

TEST(ZLibCompressTest, EmptyGZipMember)
{
    TRecordingOutput out;
    // No input at all still yields a full member: 10 header bytes, 2 of deflate data and 8 of
    // trailer.
    TZLibCompress(&out, ZLib::GZip, 6).Finish();
    const unsigned char expected[] = {
        0x1f, 0x8b, 0x08, 0x00, // magic, deflate, no flags
        0x00, 0x00, 0x00, 0x00, // modification time 0
        0x00, 0x03, // extra flags, operating system 3
        0x03, 0x00, // empty final block
        0x00, 0x00, 0x00, 0x00, // CRC
        0x00, 0x00, 0x00, 0x00, // length
    };
    EXPECT_EQ(out.Data, std::string(reinterpret_cast<const char*>(expected), sizeof(expected)));
}

TEST(ZLibCompressTest, FlushMakesEverythingDecodable)
{
    const std::string first = SampleText(30000);
    const std::string second = "and then some more";
    TRecordingOutput out;
    TZLibCompress z(&out, ZLib::GZip, 6);
    z.Write(first.data(), first.size());
    z.Flush();

    const TInflated partial = Inflate(out.Data, 31);
    // Z_OK, not Z_STREAM_END, because no final block has been written. The 30000 bytes leave 1328
    // for the last round of Inflate, so it stops with output space to spare.
    EXPECT_EQ(partial.Result, Z_OK);
    EXPECT_TRUE(partial.Data == first);

    const size_t flushedSize = out.Data.size();
    z.Flush(); // nothing new: at most an empty sync block
    // Output is byte-aligned after the first flush, so an empty stored block costs 5 bytes: one
    // for the padded block header and four for the length and its complement.
    EXPECT_LE(out.Data.size(), flushedSize + 5);

    z.Write(second.data(), second.size());
    z.Finish();
    const TInflated whole = Inflate(out.Data, 31);
    EXPECT_EQ(whole.Result, Z_STREAM_END);
    EXPECT_EQ(whole.Unused, 0u);
    EXPECT_TRUE(whole.Data == first + second);
}

TEST(ZLibCompressTest, FinishedStream)
{
    TRecordingOutput out;
    TZLibCompress z(&out, ZLib::ZLib, 6);
    z.Write("abc", 3);
    z.Finish();
    const std::string finished = out.Data;

    const std::string message = ThrownMessage<TZLibCompressorError>([&] { z.Write("x", 1); });
    EXPECT_NE(message.find(": can not write to finished zlib stream"), std::string::npos) << message;
    // Unlike a write, flushing or finishing again is accepted and must add no bytes.
    z.Flush();
    z.Finish();
    EXPECT_EQ(out.Data, finished);
    EXPECT_EQ(Inflate(finished, 15).Data, "abc");
}

TEST(ZLibCompressTest, PresetDictionary)
{
    const std::string dict = "the quick brown fox jumps over the lazy dog";
    const std::string text = "the lazy dog and the quick brown fox";
    TZLibCompress::TParams params(nullptr);
    params.Dict = dict;
    const std::string withDict = Compress(params, text);
    // The text's phrases occur in the dictionary, so they can be encoded as references from the
    // start.
    EXPECT_LT(withDict.size(), Compress(TZLibCompress::TParams(nullptr), text).size());

    EXPECT_EQ(Inflate(withDict, 15).Result, Z_NEED_DICT);
    const TInflated inflated = Inflate(withDict, 15, dict);
    EXPECT_EQ(inflated.Result, Z_STREAM_END);
    EXPECT_EQ(inflated.Data, text);
}

TEST(ZLibCompressTest, SlaveErrorsPassThrough)
{
    TFailingOutput failing;
    TZLibCompress::TParams params(&failing);
    // A tiny buffer and stored blocks make output overflow during Write, so the slave's error
    // surfaces there and not first in Finish.
    params.BufLen = 16;
    params.CompressionLevel = 0;
    TZLibCompress z(params);
    const std::string text = SampleText(200000);
    EXPECT_NE(ThrownMessage<kexception>([&] { z.Write(text.data(), text.size()); }).find("slave is full"), std::string::npos);
    // The failed finish still ends the stream.
    EXPECT_THROW(z.Finish(), kexception);
    // The derived type matters: it tells the refusal of a finished stream from the slave's plain
    // kexception.
    EXPECT_THROW(z.Write("x", 1), TZLibCompressorError);
}
