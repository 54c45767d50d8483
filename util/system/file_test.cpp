/*
 * Exercises opening, transfer, truncation, linking and status of files on real files in a scratch
 * directory, and checks the decoding of open modes on plain values. TFileTest supplies the
 * directory and builds paths in it. Failures are checked through TFileError's status and text,
 * except for the forbidden mode, which ends the process and so runs in a child.
 */
#include <util/system/file.h>
#include <util/system/fstat.h>
#include <util/system/testing/run_child.h>
#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// The directory is a member of the fixture, and gtest builds a new fixture for each test, so tests
// do not share one fixture's state.
class TFileTest : public ::testing::Test
{
protected:
    TString Path(const char* name) const
    {
        return TString(Dir_.File(name));
    }

    const NTesting::TScratchDir Dir_{"k_file_test"};
};

// The text after the location prefix "file:line: " of a thrown message.
std::string AfterLocation(const char* what)
{
    std::string s(what);
    // In "(No such file or directory) util/system/file.cpp:650: can't open", the search starts
    // after ") ". The colon before 650 has no space behind it, so the first match is the one after
    // the line number.
    const size_t pos = s.find(": ", s.find(") ") + 2);
    return pos == std::string::npos ? s : s.substr(pos + 2);
}
}

TEST(TOpenModeTest, DecodeOpenMode)
{
    struct TCase
    {
        uint32_t Mode;
        const char* Text;
    };
    // Names come out in the order of the name table, not of the bits: Transient (0x200) precedes
    // Temp (0x80). Bits without a name end up as one hexadecimal number.
    const TCase cases[] = {
        {0, "0"},
        {RdOnly, "RdOnly"},
        {RdWr, "RdWr"},
        {(WrOnly | CreateAlways | ARW).ToBaseType(), "WrOnly|CreateAlways|AR|AW"},
        {CreateNew, "CreateNew"},
        {(RdWr | OpenAlways | ForAppend | CloseOnExec).ToBaseType(), "RdWr|OpenAlways|ForAppend|CloseOnExec"},
        {(RdOnly | Seq | Direct | Temp | Transient | NoReuse | DirectAligned | Sync | NoReadAhead).ToBaseType(),
            "RdOnly|Transient|Temp|Sync|Direct|DirectAligned|Seq|NoReuse|NoReadAhead"},
        {(AX | ARUser | AWGroup).ToBaseType(), "AX|AWGroup|ARUser"},
        {0x80000000u, "0x80000000"},
        {RdOnly | 0x00008000u, "RdOnly|0x00008000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeOpenMode(c.Mode), c.Text) << c.Mode;
    }
}

TEST_F(TFileTest, OpenMissingThrowsWithDecodedMode)
{
    const TString name = Path("missing");
    try {
        TFile f(name, RdOnly);
        ADD_FAILURE() << "no exception";
    } catch (const TFileError& e) {
        EXPECT_EQ(e.Status(), ENOENT);
        const std::string what = e.what();
        // rfind with position 0 tests for a prefix. The line number is left out, so edits to
        // file.cpp do not break the test.
        EXPECT_EQ(what.rfind("(No such file or directory) util/system/file.cpp:", 0), 0u) << what;
        EXPECT_EQ(AfterLocation(e.what()), "can't open \"" + std::string(name) + "\" with mode RdOnly (0x00000008)");
    }
}

TEST_F(TFileTest, WriteReadRoundTripAndEdges)
{
    TFile f(Path("data"), CreateAlways | RdWr);
    EXPECT_TRUE(f.IsOpen());
    EXPECT_EQ(f.GetName(), Path("data"));
    f.Write("hello, world", 12);
    EXPECT_EQ(f.GetLength(), 12);

    char buf[32] = {};
    EXPECT_EQ(f.Pread(buf, 5, 0), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Offset 7 leaves 5 of the 12 bytes, which also makes Pread go round once more to meet the
    // end.
    EXPECT_EQ(f.Pread(buf, 32, 7), 5u); // across the end
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.Pread(buf, 8, 12), 0u); // at the end
    EXPECT_EQ(f.Pread(buf, 8, 100), 0u); // past the end

    f.Pwrite("W", 1, 7);
    EXPECT_EQ(f.Pread(buf, 12, 0), 12u);
    EXPECT_EQ(std::string(buf, 12), "hello, World");

    f.Resize(12); // same length
    f.Resize(5);
    EXPECT_EQ(f.GetLength(), 5);
    f.Flush();

    TFile copy = f; // shares the open file
    f.Close();
    EXPECT_FALSE(copy.IsOpen());
    // The length is -1 rather than the former 5, because the descriptor is gone for both copies.
    EXPECT_EQ(copy.GetLength(), -1);
    copy.Close(); // already closed: nothing
    EXPECT_THROW(copy.Write("x", 1), TFileError);
    EXPECT_THROW(copy.Resize(1), TFileError);
}

TEST_F(TFileTest, DefaultsAreReadWriteAndArw)
{
    // A zero umask lets the default permissions through unchanged. The mask belongs to the whole
    // process, so it is put back below.
    const mode_t old = umask(0);
    {
        TFile f(Path("plain"), CreateNew);
        f.Write("ab", 2);
        char buf[2];
        EXPECT_EQ(f.Pread(buf, 2, 0), 2u); // opened read-write
    }
    umask(022);
    {
        TFile f(Path("masked"), CreateNew);
    }
    {
        // Giving any permission bit switches the default off, so the result is exactly 0700; the
        // mask 022 takes nothing from it.
        TFile f(Path("exec"), CreateNew | AXUser | ARUser | AWUser);
    }
    umask(old);
    // ARW: read for everyone, write for the owner and the group.
    EXPECT_EQ(TFileStat(Path("plain")).Mode & 0777, 0664u);
    // 0664 without the bits of 022 is 0644.
    EXPECT_EQ(TFileStat(Path("masked")).Mode & 0777, 0644u);
    EXPECT_EQ(TFileStat(Path("exec")).Mode & 0777, 0700u);
    // CreateNew opens with O_EXCL, so an existing file is an error.
    EXPECT_THROW(TFile(Path("plain"), CreateNew), TFileError);
}

TEST_F(TFileTest, AppendAndTruncate)
{
    {
        TFile f(Path("log"), OpenAlways | WrOnly | ForAppend);
        f.Write("one", 3);
    }
    {
        TFile f(Path("log"), OpenAlways | WrOnly | ForAppend);
        f.Write("two", 3);
        // 3 old bytes plus 3 appended ones: the second open kept the contents.
        EXPECT_EQ(f.GetLength(), 6);
    }
    TFile f(Path("log"), TruncExisting | RdWr);
    EXPECT_EQ(f.GetLength(), 0);
}

TEST_F(TFileTest, TransientHasNoName)
{
    TFile f(Path("transient"), CreateAlways | RdWr | Transient);
    // The name is already gone while f is open, yet writing and measuring below still work.
    EXPECT_EQ(access(Path("transient").c_str(), F_OK), -1);
    f.Write("still works", 11);
    EXPECT_EQ(f.GetLength(), 11);
}

TEST_F(TFileTest, LengthOfPipeIsInvalid)
{
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // Opening for both reading and writing keeps Linux from blocking until another process opens
    // the other end.
    TFileHandle h(Path("fifo"), RdWr | OpenIfExists);
    ASSERT_TRUE(h.IsOpen());
    // Cleared so that EINVAL can only come from the GetLength call.
    errno = 0;
    EXPECT_EQ(h.GetLength(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(h.Close());
    EXPECT_TRUE(h.Close()); // already closed
    EXPECT_FALSE(h.IsOpen());
    EXPECT_EQ(h.Write("x", 1), -1);
}

TEST_F(TFileTest, LinkToSharesTheOpenFile)
{
    TFile a(Path("a"), CreateAlways | RdWr);
    TFile b(Path("b"), CreateAlways | RdWr);
    b.LinkTo(a);
    b.Write("via b", 5);
    EXPECT_EQ(a.GetLength(), 5);
    // What was written through b went to a's file, so the file named "b" is still empty.
    EXPECT_EQ(TFileStat(Path("b")).Size, 0u);
}

TEST_F(TFileTest, FileStat)
{
    const TFileStat missing(Path("nothing"));
    // A missing file gives zero fields instead of an exception.
    EXPECT_EQ(missing.Mode, 0u);
    EXPECT_EQ(missing.Size, 0u);
    EXPECT_EQ(missing.Inode, 0u);
    EXPECT_EQ(missing.ModifyTime, 0);
    EXPECT_FALSE(missing.IsDir());

    EXPECT_TRUE(TFileStat(TString(Dir_.Path())).IsDir());
    {
        TFile f(Path("sized"), CreateAlways | WrOnly);
        f.Write(std::string(10000, 'x').data(), 10000);
    }
    const TFileStat st(Path("sized").c_str());
    EXPECT_EQ(st.Size, 10000u);
    EXPECT_EQ(st.LinkCount, 1u);
    // Space is given out in whole blocks: with 4096-byte blocks, 10000 bytes take 12288, which is
    // 24 times 512.
    EXPECT_GE(st.AllocatedSize, 10000u);
    EXPECT_EQ(st.AllocatedSize % 512, 0u);
    EXPECT_NEAR(static_cast<double>(st.ModifyTime), static_cast<double>(time(nullptr)), 60);

    ASSERT_EQ(symlink(Path("sized").c_str(), Path("link").c_str()), 0);
    EXPECT_EQ(TFileStat(Path("link")).Inode, st.Inode);
    // With true as second argument the link itself is examined, not the file it points to.
    EXPECT_NE(TFileStat(Path("link"), true).Inode, st.Inode);
    EXPECT_TRUE(S_ISLNK(TFileStat(Path("link"), true).Mode));
}

TEST_F(TFileTest, SenselessModeIsFatal)
{
    const TString name = Path("never");
    // The abort would take the whole test program down, hence the child process.
    auto child = NTesting::RunInChild([&] { TFile f(name, CreateAlways | ForAppend); });
    EXPECT_TRUE(child.Signalled(SIGABRT));
    // 260 is CreateAlways (4) plus ForAppend (256).
    EXPECT_NE(child.Err.find("): oMode 260 makes no sense\n"), std::string::npos) << child.Err;
    EXPECT_NE(child.Err.find("requirement !IsStupidFlagCombination(oMode) failed"), std::string::npos) << child.Err;
    // The mode is checked before open is called, so no file appears.
    EXPECT_EQ(access(name.c_str(), F_OK), -1);
}
