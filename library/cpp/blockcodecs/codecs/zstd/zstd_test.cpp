/*
 * Checks the zstd codecs through the registry: names and aliases, the exact form of an empty
 * block, round trips across levels, error texts, use from several threads, and exchange of frames
 * with the zstd command-line tool. Encoded blocks are an 8-byte length followed by a zstd frame,
 * so the tests cut off or replace the length to reach the frame itself. Library contexts belong to
 * the calling thread and are reused between calls, which is why one test decodes a good block
 * after failed ones and another runs many threads on one codec.
 */
#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <gtest/gtest.h>

#include <zstd.h>

#include <thread>

using namespace NBlockCodecs;
using namespace NBlockCodecs::NTesting;

namespace {
// Inputs that take the library's different paths: empty, tiny, text, incompressible,
// long runs, around the 128 KiB block size.
std::vector<TString> ZstdSamples()
{
    std::vector<TString> r;
    r.emplace_back();
    r.emplace_back("a");
    r.emplace_back("hello, hello, hello, hello");
    TString text;
    // Ends with the first line that takes the text to 300000 bytes or more. That is past two full
    // 128 KiB blocks (262144 bytes), so the input spans at least three.
    for (int i = 0; text.size() < 300000; ++i) {
        text += "line " + ToString(i) + ": the quick brown fox jumps over the lazy dog\n";
    }
    r.push_back(text);
    r.push_back(RandomBytes(70000));
    r.push_back(TString(128 * 1024, 'x'));
    r.push_back(TString(128 * 1024 + 1, '\0'));
    return r;
}
}

TEST(TZStdCodecs, Registry)
{
    const int maxLevel = ZSTD_maxCLevel();
    // The registrar asks the linked library for its highest level. The rejected names ending in 23
    // below hold only while that is 22.
    EXPECT_EQ(maxLevel, 22);
    for (int level = 1; level <= maxLevel; ++level) {
        const TString name = "zstd08_" + ToString(level);
        ICodec* codec = Codec(name);
        EXPECT_EQ(codec->Name(), name);
        EXPECT_EQ(Codec("zstd_" + ToString(level)), codec);
    }
    // Names are compared as bytes and never parsed, so a leading zero or another letter case is a
    // different name.
    for (TStringBuf bad : {"zstd08_0", "zstd_0", "zstd08_23", "zstd_23", "zstd08_05", "ZSTD08_5"}) {
        EXPECT_THROW(Codec(bad), TNotFound) << bad;
    }
}

TEST(TZStdCodecs, EmptyBlock)
{
    ICodec* codec = Codec("zstd08_1");
    const TString packed = codec->Encode(TStringBuf());
    // The explicit size 17 is 8 length bytes plus a 9-byte frame; without it the literal would end
    // at its first zero byte. An empty block still gets a frame.
    EXPECT_EQ(packed, TStringBuf("\0\0\0\0\0\0\0\0\x28\xB5\x2F\xFD\x20\x00\x01\x00\x00", 17));
    EXPECT_EQ(codec->Decode(packed), "");
    // ZSTD_compressBound(0) is 64, and the length field adds 8.
    EXPECT_EQ(codec->MaxCompressedLength(TStringBuf()), 72u);
    EXPECT_EQ(codec->Decode(TString(8, '\0')), "");
    // A zero length field settles the result, so the bytes after it are not decoded and need not
    // be a frame.
    EXPECT_EQ(codec->Decode(Frame(0, "not a frame")), "");
}

TEST(TZStdCodecs, RoundTripAcrossLevels)
{
    const std::vector<TString> samples = ZstdSamples();
    for (int level : {1, 3, 5, 9, 19, 22}) {
        const ICodec* enc = Codec("zstd08_" + ToString(level));
        for (const TString& s : samples) {
            if (level >= 19 && s.size() > 100000) {
                continue; // slow and adds nothing
            }
            const TString packed = enc->Encode(s);
            ASSERT_LE(packed.size(), enc->MaxCompressedLength(s));
            ASSERT_EQ(enc->DecompressedLength(packed), s.size());
            // The level affects compression only: any level's codec decodes.
            for (TStringBuf dec : {"zstd08_1", "zstd08_5", "zstd_22"}) {
                ASSERT_EQ(Codec(dec)->Decode(packed), s) << "level " << level << " size " << s.size();
            }
        }
    }
}

TEST(TZStdCodecs, CorruptBlocks)
{
    const ICodec* codec = Codec("zstd08_5");
    const TString value = "some value that is long enough, some value that is long enough";
    const TString packed = codec->Encode(value);
    // A view into packed without the length field; packed has to outlive it.
    const TStringBuf frame = TStringBuf(packed).substr(8);

    // Length field one more than the frame holds.
    EXPECT_EQ(ErrorText(codec, Frame(value.size() + 1, frame)),
        "NBlockCodecs::TDecompressError: broken input (expected len: " + ToString(value.size() + 1) + ", got: " + ToString(value.size()) + ")library/cpp/blockcodecs/codecs/zstd/zstd.cpp:N: ");

    struct TRow
    {
        TString Block;
        TString Message;
    };
    // The value has 62 bytes. Declaring 61 gives the library too small a buffer, so it fails by
    // itself, unlike the 63 above, where decoding succeeds and only the length comparison throws.
    const TRow rows[] = {
        {Frame(value.size() - 1, frame), "kexception: library/cpp/blockcodecs/codecs/zstd/zstd.cpp:N: decompress zstd error: Destination buffer is too small"},
        {Frame(10, "garbage that is no frame"), "kexception: library/cpp/blockcodecs/codecs/zstd/zstd.cpp:N: decompress zstd error: Unknown frame descriptor"},
        {Frame(value.size(), frame.substr(0, frame.size() - 3)), "kexception: library/cpp/blockcodecs/codecs/zstd/zstd.cpp:N: decompress zstd error: "},
    };
    // Only the start is compared, so the row for the cut frame does not depend on the library's
    // wording.
    for (const TRow& row : rows) {
        const TString error = ErrorText(codec, row.Block);
        EXPECT_TRUE(TStringBuf(error).StartsWith(row.Message)) << error;
    }
    // Seven bytes cannot hold the length field, so this fails before zstd is called.
    EXPECT_THROW(codec->Decode(TStringBuf("1234567")), TDataError);
    // The thread's context, left mid-frame by the failures above, decodes the next block.
    EXPECT_EQ(codec->Decode(packed), value);
}

TEST(TZStdCodecs, ConcurrentUseOfOneCodec)
{
    const ICodec* codec = Codec("zstd08_5");
    const std::vector<TString> samples = ZstdSamples();
    std::vector<std::thread> threads;
    // One counter per thread, allocated up front: each thread writes only its own element, so no
    // lock is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (const TString& s : samples) {
                    if (codec->Decode(codec->Encode(s)) != s) {
                        ++failures[t];
                    }
                }
            }
        });
    }
    // The counters may be read only after every thread has been joined.
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

// The stored form is the zstd tool's format behind an 8-byte length: our blocks decode
// with `zstd -d`, and the tool's output decodes with our codecs.
TEST(TZStdCodecs, InteroperatesWithZstdTool)
{
    const std::string tool = K_ZSTD_TOOL;
    TScratchDir dir;
    const std::vector<TString> samples = ZstdSamples();
    for (size_t i = 0; i < samples.size(); ++i) {
        const TString& s = samples[i];
        for (int level : {1, 5, 19}) {
            if (level == 19 && s.size() > 100000) {
                continue;
            }
            // Sample and level together keep the file names of different rounds apart.
            const std::string tag = std::to_string(i) + "_" + std::to_string(level);

            // Ours -> the tool.
            const TString packed = Codec("zstd08_" + ToString(level))->Encode(s);
            ASSERT_EQ(FrameLength(packed), s.size());
            WriteFile(dir.File("ours_" + tag + ".zst"), Payload(packed));
            const std::string decode = "'" + tool + "' -q -d -c '" + dir.File("ours_" + tag + ".zst") + "' > '" + dir.File("ours_" + tag + ".out") + "'";
            ASSERT_EQ(Shell(decode), 0) << decode;
            ASSERT_EQ(ReadFile(dir.File("ours_" + tag + ".out")), s) << tag;

            // The tool -> ours: from a file (content size in the header) and from a pipe
            // (no content size).
            WriteFile(dir.File("in_" + tag), s);
            const std::string fromFile = "'" + tool + "' -q -" + std::to_string(level) + " -c '" + dir.File("in_" + tag) + "' > '" + dir.File("file_" + tag + ".zst") + "'";
            // A pipeline's status is that of its last command, here the zstd tool.
            const std::string fromPipe = "cat '" + dir.File("in_" + tag) + "' | '" + tool + "' -q -" + std::to_string(level) + " -c > '" + dir.File("pipe_" + tag + ".zst") + "'";
            ASSERT_EQ(Shell(fromFile), 0) << fromFile;
            ASSERT_EQ(Shell(fromPipe), 0) << fromPipe;
            for (const char* kind : {"file_", "pipe_"}) {
                const TString frame = ReadFile(dir.File(kind + tag + ".zst"));
                // The decoded size comes from the added length field, so a frame without a content
                // size decodes as well.
                ASSERT_EQ(Codec("zstd08_5")->Decode(Frame(s.size(), frame)), s) << kind << tag;
            }
        }
    }
}
