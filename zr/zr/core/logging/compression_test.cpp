/*
 * Tests the zstd codec, the block-compressed stream over it and the gzip stream, on real files in
 * scratch directories. Results are decoded with the zstd and zlib libraries, and some also with
 * the command line tools, so a file passes only if standard decoders can read it. The repair tests
 * build a good file, damage it, open it again and compare the kept bytes and the decoded text. The
 * expected sizes and offsets are computed from the data, since compressed lengths can differ
 * between library versions.
 */
#include <zr/zr/core/logging/compression.h>
#include <zr/zr/core/logging/log_file_test_helpers.h>
#include <zr/zr/core/logging/random_access_gzip.h>
#include <zr/zr/core/logging/zstd_compression.h>

#include <library/cpp/zr/string/format.h>

#include <gtest/gtest.h>

#include <zlib.h>
#include <zstd.h>

#include <atomic>

namespace NZR::NLogging {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

constexpr int64_t Block = MaxZstdFrameUncompressedLength;
const TString Garbage = "garbage that holds neither a gzip header nor a sync tag\n";

// A standard decoder over the whole file: frames give text, tags are skipped.
std::optional<TString> DecompressZstd(TStringBuf data)
{
    // The smart pointer frees the context on the early error returns as well.
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    TString result;
    char buffer[1 << 16];
    size_t last = 0;
    while (input.pos < input.size) {
        ZSTD_outBuffer output{buffer, sizeof(buffer), 0};
        last = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(last)) {
            return std::nullopt;
        }
        result.append(buffer, output.pos);
    }
    // The decoder returns 0 once a frame is complete, so another value after the last input byte
    // means that the data ends inside a frame. Empty data skips the loop and gives an empty text,
    // not a failure.
    if (last != 0) {
        return std::nullopt;
    }
    return result;
}

// All members of a gzip file, each checked against its trailer.
std::optional<TString> DecompressGzip(TStringBuf data)
{
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect the gzip wrapper and verify the checksum and
    // length in its trailer.
    inflateInit2(&stream, 16 + MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    TString result;
    char buffer[1 << 16];
    while (stream.avail_in > 0) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        auto code = inflate(&stream, Z_NO_FLUSH);
        result.append(buffer, sizeof(buffer) - stream.avail_out);
        if (code == Z_STREAM_END) {
            // One inflate run ends with its member. The reset keeps the input position, so the
            // next pass starts at the following member.
            inflateReset(&stream);
        } else if (code != Z_OK) {
            inflateEnd(&stream);
            return std::nullopt;
        }
    }
    inflateEnd(&stream);
    return result;
}

TString MakeText(size_t size, int seed)
{
    TString text;
    text.reserve(size);
    // Numbered lines make a lost, repeated or swapped block visible in a comparison. The last line
    // is cut to reach the exact size.
    for (size_t index = 0; text.size() < size; ++index) {
        text += Format("line %v of %v\n", index, seed);
    }
    text.resize(size);
    return text;
}

TFile OpenForRepair(const TString& path)
{
    // Creates a missing file and does not open for appending: on Linux a positioned write to a
    // file in append mode ignores its offset.
    return TFile(path, OpenAlways | RdWr);
}

TString MakeTag(int64_t offset)
{
    TBuffer buffer;
    CreateZstdCompressionCodec(1)->AddSyncTag(offset, buffer);
    return TString(buffer.Data(), buffer.Size());
}

////////////////////////////////////////////////////////////////////////////////

TEST(TZstdLogCodecTest, FindSyncTag)
{
    auto tagAt0 = MakeTag(0);
    auto tagAt100 = MakeTag(100);
    struct TCase
    {
        TString Name;
        TString Data;
        int64_t Offset;
        std::optional<int64_t> Expected;
    };
    // A tag counts only when the offset it records equals its place in the file, that is, the
    // place in the data plus the offset of the read. In "LastOfTwo" the second tag lies behind 32
    // tag bytes and 3 of padding, hence 35. A wrong or incomplete tag at the end must not hide a
    // valid one before it.
    const std::vector<TCase> cases = {
        {"Empty", "", 0, std::nullopt},
        {"One", tagAt0, 0, 0},
        {"OffsetOfTheRead", MakeTag(40) + "x", 40, 40},
        {"WrongOffset", tagAt100, 0, std::nullopt},
        {"LastOfTwo", tagAt0 + "pad" + MakeTag(35), 0, 35},
        {"LastValidBeforeAWrongOne", tagAt0 + "pad" + tagAt100, 0, 0},
        {"Incomplete", tagAt0.substr(0, 31), 0, std::nullopt},
        {"ValidThenIncomplete", tagAt0 + MakeTag(32).substr(0, 30), 0, 0},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.Expected, FindSyncTag(testCase.Data.data(), testCase.Data.size(), testCase.Offset))
            << testCase.Name;
    }
}

TEST(TZstdLogCodecTest, CompressAppendsOneFrameBehindTheOutput)
{
    auto codec = CreateZstdCompressionCodec(3);
    EXPECT_EQ(5'242'880, codec->GetMaxBlockSize());
    auto text = MakeText(Block, 1);
    TBuffer input(text.data(), text.size());
    TBuffer output;
    // Bytes already in the output must survive, because Compress appends.
    output.Append("prefix", 6);
    codec->Compress(input, output);
    EXPECT_EQ("prefix", TStringBuf(output.Data(), 6));
    auto frame = TStringBuf(output.Data() + 6, output.Size() - 6);
    // The library measures the first frame alone; a size equal to all the new bytes proves that
    // there is exactly one frame, even for a full block.
    EXPECT_EQ(frame.size(), ZSTD_findFrameCompressedSize(frame.data(), frame.size()));
    EXPECT_EQ(text, DecompressZstd(frame));
}

TEST(TZstdLogCodecTest, RepairCutsBackToTheLastValidTag)
{
    TScratchDir directory;
    auto codec = CreateZstdCompressionCodec(1);

    // A unit of a short text at the start of a file.
    auto unit = [&](int64_t offset, TStringBuf text) {
        TBuffer buffer;
        codec->Compress(TBuffer(text.data(), text.size()), buffer);
        // The tag offset is the unit's start in the file plus the frame length, so a unit is valid
        // only at the offset it was built for.
        codec->AddSyncTag(offset + static_cast<int64_t>(buffer.Size()), buffer);
        return TString(buffer.Data(), buffer.Size());
    };
    auto first = unit(0, "first\n");
    auto second = unit(first.size(), "second\n");
    constexpr int64_t Window = 5'263'424;
    // A tag that begins k bytes before the start of the last window lies wholly in the
    // window before it.
    auto straddling = [&](int k) {
        TString prefix(1000, 'p');
        // The file is 1000 + Window + k bytes long, so the last window starts at 1000 + k and the
        // tag at 1000. With k = 1 that window holds 31 of the tag's 32 bytes, with k = 31 just
        // one. A search by separate windows would miss both; the tag ends at 1032, the expected
        // length.
        return prefix + MakeTag(prefix.size()) + TString(Window + k - 32, 'f');
    };

    struct TCase
    {
        TString Name;
        TString Data;
        int64_t Expected;
    };
    // "ShortGarbage" is one byte shorter than a tag. "FarBack" puts two windows of filler behind
    // the only tag, so the search has to go on past the last window.
    const std::vector<TCase> cases = {
        {"Empty", "", 0},
        {"ShortGarbage", TString(31, 'g'), 0},
        {"WholeUnits", first + second, static_cast<int64_t>(first.size() + second.size())},
        {"CutFrame", first + second.substr(0, 5), static_cast<int64_t>(first.size())},
        {"CutTag", first + second.substr(0, second.size() - 1), static_cast<int64_t>(first.size())},
        // Two files glued together: the second's tags record offsets of its own.
        {"Concatenated", first + second + first, static_cast<int64_t>(first.size() + second.size())},
        {"FarBack", first + TString(2 * Window, 'x'), static_cast<int64_t>(first.size())},
        {"StraddlingByOne", straddling(1), 1032},
        {"StraddlingBy31", straddling(31), 1032},
    };
    for (const auto& testCase : cases) {
        TString path = directory.File(testCase.Name);
        WriteFile(path, testCase.Data);
        auto file = OpenForRepair(path);
        // Starts at a value that no repair gives, so a Repair that stores nothing fails even in
        // the cases that expect 0.
        int64_t position = -1;
        codec->Repair(&file, position);
        EXPECT_EQ(testCase.Expected, position) << testCase.Name;
        EXPECT_EQ(testCase.Expected, file.GetLength()) << testCase.Name;
        EXPECT_EQ(TStringBuf(testCase.Data).substr(0, testCase.Expected), ReadFile(path)) << testCase.Name;
    }
}

////////////////////////////////////////////////////////////////////////////////

class TAppendableCompressedFileTest
    : public ::testing::Test
{
protected:
    TScratchDir Directory;
    // Several compression threads let frames finish out of order, which the order checks below
    // depend on.
    TTestWriterHost Host{4};

    TIntrusivePtr<TAppendableCompressedFile> Open(const TString& path, ILogCompressionCodecPtr codec = CreateZstdCompressionCodec(1))
    {
        return New<TAppendableCompressedFile>(OpenForRepair(path), std::move(codec), Host.GetCompressionInvoker(), true);
    }

    // Frame sizes and tag offsets of a file, checked as they are read.
    static std::vector<int64_t> CheckUnits(TStringBuf data)
    {
        std::vector<int64_t> frameSizes;
        size_t position = 0;
        while (position < data.size()) {
            auto frameSize = ZSTD_findFrameCompressedSize(data.data() + position, data.size() - position);
            // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns
            // a value. The break is then needed: without a frame size there is no next position.
            EXPECT_FALSE(ZSTD_isError(frameSize));
            if (ZSTD_isError(frameSize)) {
                break;
            }
            frameSizes.push_back(static_cast<int64_t>(frameSize));
            position += frameSize;
            // The search sees only the bytes of one tag, so it succeeds only if the tag begins
            // right behind the frame and records this very position.
            EXPECT_EQ(std::optional<int64_t>(position), FindSyncTag(data.data() + position, ZstdSyncTagLength, position));
            position += ZstdSyncTagLength;
        }
        return frameSizes;
    }
};

TEST_F(TAppendableCompressedFileTest, BlocksBecomeFramesInOrder)
{
    TString path = Directory.File("blocks.zst");
    auto output = Open(path);
    // Two and a half blocks: 13'107'200 bytes make two frames of 5'242'880 and one of 2'621'440.
    auto text = MakeText(Block * 5 / 2, 2);
    output->Write(text.data(), text.size());
    // Frames wait in memory until a flush.
    EXPECT_EQ(0, TFile(path, RdOnly).GetLength());
    output->Flush();

    auto data = ReadFile(path);
    // Two full blocks compressed at once on four threads, then the half block of the flush.
    EXPECT_EQ(3u, CheckUnits(data).size());
    EXPECT_EQ(text, DecompressZstd(data));
    // The command line tool has to give the same text, which shows that it passes over the tags
    // between frames.
    auto tool = RunCommand(Format("zstd -dcq '%v'", path));
    EXPECT_EQ(0, tool.ExitCode);
    EXPECT_EQ(text, tool.Output);

    // Nothing pending: nothing written.
    output->Flush();
    EXPECT_EQ(data, ReadFile(path));

    // Each flush of a short write is one more unit; writes after Finish go on.
    output->Write("tail one\n", 9);
    output->Finish();
    output->Write("tail two\n", 9);
    output->Flush();
    auto finalData = ReadFile(path);
    // The three frames from before plus one for each tail: Finish flushes the first tail, the
    // later Flush the second.
    EXPECT_EQ(5u, CheckUnits(finalData).size());
    EXPECT_EQ(text + "tail one\ntail two\n", DecompressZstd(finalData));
}

// A crash can leave any prefix of the last unit behind, and other bytes after it. Opening
// such a file keeps the earlier units byte for byte and reports the cut in the file.
TEST_F(TAppendableCompressedFileTest, RepairAtEveryByteOfTheLastUnit)
{
    TString path = Directory.File("complete.zst");
    {
        auto output = Open(path);
        output->Write("first unit\n", 11);
        output->Flush();
        output->Write("second unit\n", 12);
        output->Flush();
    }
    auto complete = ReadFile(path);
    auto frameSizes = CheckUnits(complete);
    ASSERT_EQ(2u, frameSizes.size());
    // The first unit is its frame and the tag behind it; this is where the second unit starts.
    auto prefixLength = static_cast<size_t>(frameSizes[0]) + ZstdSyncTagLength;
    auto prefix = complete.substr(0, prefixLength);

    // The cuts run from no byte of the second unit to all of it. Garbage follows each one, so
    // there is always something to cut and the message is always written, even after a whole last
    // unit.
    for (size_t cut = prefixLength; cut <= complete.size(); ++cut) {
        TString damaged = Directory.File(Format("damaged_%v.zst", cut));
        WriteFile(damaged, complete.substr(0, cut) + Garbage);
        // Repair and message both happen in the constructor; Finish has nothing pending and adds
        // nothing.
        Open(damaged)->Finish();

        auto repaired = ReadFile(damaged);
        bool lastUnitWhole = cut == complete.size();
        auto kept = lastUnitWhole ? complete : prefix;
        ASSERT_EQ(kept, repaired.substr(0, kept.size())) << cut;
        // The damaged length less the kept length. Five bytes into the second unit, this is 5 plus
        // the length of Garbage.
        auto cutBytes = cut + Garbage.size() - kept.size();
        auto expectedText = TString(lastUnitWhole ? "first unit\nsecond unit\n" : "first unit\n") +
            Format("Truncated %v bytes due to zstd repair.\n", cutBytes);
        ASSERT_EQ(expectedText, DecompressZstd(repaired)) << cut;
        // The message is a unit of its own, behind the two kept units or the single one.
        ASSERT_EQ(lastUnitWhole ? 3u : 2u, CheckUnits(repaired).size()) << cut;
    }

    // A whole file is left as it is, and nothing is reported.
    Open(path)->Finish();
    EXPECT_EQ(complete, ReadFile(path));
}

// A compression that fails makes flushes fail instead of ending the process; nothing of
// the broken flush reaches the file.
TEST_F(TAppendableCompressedFileTest, CompressionFailureFailsTheFlush)
{
    // Passes all work to a real codec but fails one Compress call. Blocks of 16 bytes let a few
    // characters make several frames.
    class TFailingCodec
        : public ILogCompressionCodec
    {
    public:
        // Atomic because Compress runs on several threads at once.
        std::atomic<int> Calls = 0;

        int64_t GetMaxBlockSize() const override
        {
            return 16;
        }

        void Compress(const TBuffer& input, TBuffer& output) override
        {
            // Counts calls, not frames: the second to fourth frames are compressed in parallel, so
            // which of them fails depends on timing. The test needs only that one does. A new file
            // is not cut on opening, so no truncation message uses up a call.
            if (++Calls == 3) {
                THROW_ERROR_EXCEPTION("ZSTD_compressCCtx() failed");
            }
            Underlying_->Compress(input, output);
        }

        void AddSyncTag(int64_t offset, TBuffer& output) override
        {
            Underlying_->AddSyncTag(offset, output);
        }

        void Repair(TFile* file, int64_t& outputPosition) override
        {
            Underlying_->Repair(file, outputPosition);
        }

    private:
        const ILogCompressionCodecPtr Underlying_ = CreateZstdCompressionCodec(1);
    };

    TString path = Directory.File("failing.zst");
    auto codec = New<TFailingCodec>();
    auto output = Open(path, codec);
    output->Write("0123456789abcdef", 16);
    output->Flush();
    auto good = ReadFile(path);
    EXPECT_EQ("0123456789abcdef", DecompressZstd(good));

    // Frames 2, 3 and 4: the third fails.
    TString text(48, 'z');
    // 48 bytes are three blocks of 16, which brings the calls to four.
    output->Write(text.data(), text.size());
    EXPECT_THROW(output->Flush(), TErrorException);
    // No new frame is pending here, so this flush does not wait; it fails on the stored error.
    EXPECT_THROW(output->Flush(), TErrorException);
    // The two frames that did compress are held back too, since one written without its neighbour
    // would leave a gap in the text.
    EXPECT_EQ(good, ReadFile(path));
}

////////////////////////////////////////////////////////////////////////////////

class TRandomAccessGZipFileTest
    : public ::testing::Test
{
protected:
    TScratchDir Directory;

    static TIntrusivePtr<TRandomAccessGZipFile> Open(const TString& path)
    {
        return New<TRandomAccessGZipFile>(OpenForRepair(path), 6);
    }
};

TEST_F(TRandomAccessGZipFileTest, MembersCarryTheirLength)
{
    TString path = Directory.File("members.gz");
    auto output = Open(path);
    // An idle flush adds nothing.
    output->Flush();
    EXPECT_EQ(0, TFile(path, RdOnly).GetLength());

    output->Write("first member\n", 13);
    output->Flush();
    // The second flush in a row has no new text and must not add an empty member; the count of
    // three below depends on it.
    output->Flush();
    output->Write("second member\n", 14);
    output->Finish();
    output->Write("third member\n", 13);
    output->Flush();

    auto data = ReadFile(path);
    EXPECT_EQ("first member\nsecond member\nthird member\n", DecompressGzip(data));
    EXPECT_EQ(0, RunCommand(Format("gzip -t '%v'", path)).ExitCode);

    int members = 0;
    // Steps from member to member by the size stored in each header, without decompressing
    // anything.
    for (size_t position = 0; position < data.size(); ++members) {
        auto header = TStringBuf(data).substr(position, 20);
        // The gzip signature, the deflate method and the flag for an extra field.
        EXPECT_EQ(TStringBuf("\x1f\x8b\x08\x04", 4), header.substr(0, 4));
        // The extra field starts behind the fixed 10-byte header: 8 bytes in total, made up of the
        // id "ZR", a length of 4 and the member size, which therefore lies at offset 16.
        EXPECT_EQ(TStringBuf("\x08\x00ZR\x04\x00", 6), header.substr(10, 6));
        uint32_t size = 0;
        ::memcpy(&size, header.data() + 16, 4);
        // The size covers the whole member, including these 20 header bytes. ASSERT stops the test
        // here, as a size of 0 would keep the loop in place forever.
        ASSERT_GE(size, 20u);
        position += size;
        EXPECT_LE(position, data.size());
    }
    EXPECT_EQ(3, members);
}

TEST_F(TRandomAccessGZipFileTest, RepairAtEveryByteOfTheLastMember)
{
    TString path = Directory.File("complete.gz");
    {
        auto output = Open(path);
        output->Write("first member\n", 13);
        output->Flush();
        output->Write("second member\n", 14);
        output->Flush();
    }
    auto complete = ReadFile(path);
    // The first header's size field tells where the second member begins.
    uint32_t firstSize = 0;
    ::memcpy(&firstSize, complete.data() + 16, 4);
    auto prefix = complete.substr(0, firstSize);

    for (size_t cut = firstSize; cut <= complete.size(); ++cut) {
        // Without garbage the file simply ends early; with it, foreign bytes follow the cut. Both
        // must give the same result.
        for (bool withGarbage : {false, true}) {
            TString damaged = Directory.File(Format("damaged_%v_%v.gz", cut, withGarbage ? 1 : 0));
            WriteFile(damaged, complete.substr(0, cut) + (withGarbage ? Garbage : TString()));
            auto output = Open(damaged);
            // Text written after the repair shows that output continues at the kept end. Unlike
            // the zstd stream, this one adds no message about the cut, so the expected text has
            // none.
            output->Write("appended\n", 9);
            output->Finish();

            auto repaired = ReadFile(damaged);
            bool lastWhole = cut == complete.size();
            auto kept = lastWhole ? complete : prefix;
            ASSERT_EQ(kept, repaired.substr(0, kept.size())) << cut << " " << withGarbage;
            // Other bytes after a whole member are cut too; the file reads whole again.
            auto expected = TString(lastWhole ? "first member\nsecond member\n" : "first member\n") + "appended\n";
            ASSERT_EQ(expected, DecompressGzip(repaired)) << cut << " " << withGarbage;
        }
    }
    // Takes a file the loop left behind, whose second member had lost its last 3 bytes and was
    // followed by garbage, and has the gzip tool check it after the repair.
    EXPECT_EQ(0, RunCommand(Format("gzip -t '%v'", TString(Directory.File(Format("damaged_%v_1.gz", complete.size() - 3))))).ExitCode);
}

TEST_F(TRandomAccessGZipFileTest, RepairStopsAtAZeroSizeOrAForeignStart)
{
    TString path = Directory.File("zero.gz");
    {
        auto output = Open(path);
        output->Write("kept\n", 5);
        output->Flush();
    }
    auto kept = ReadFile(path);
    // Two copies of one member, with the size field of the second set to 0. Such a size would not
    // move a walk forward, so the repair has to end there and keep the first copy alone.
    auto withZeroSize = kept + kept;
    ::memset(withZeroSize.begin() + kept.size() + 16, 0, 4);
    WriteFile(path, withZeroSize);
    // Opening is enough, because the constructor does the repair; the stream is dropped without a
    // write.
    Open(path);
    EXPECT_EQ(kept, ReadFile(path));

    // The stream on its own cuts a file of another format to nothing (the file writer
    // moves such a file aside before opening it).
    WriteFile(path, "a plain log line\n");
    Open(path);
    EXPECT_EQ("", ReadFile(path));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
