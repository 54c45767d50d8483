/*
 * Tests the path helpers against the real file system. The fixture moves each test into its own
 * scratch directory, so short relative names cannot collide, and moves back afterwards. The
 * working directory belongs to the whole process, so the cases that delete it run in a child and
 * report through its exit code.
 */
#include <util/system/error.h>
#include <util/system/file.h>
#include <util/system/fs.h>
#include <util/system/fstat.h>
#include <util/system/testing/run_child.h>
#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// Runs the test body inside a fresh temporary directory as the working directory.
class TFsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        OldCwd_ = cwd;
        ASSERT_EQ(chdir(Dir_.c_str()), 0);
    }

    // Back out of the directory before it goes.
    void TearDown() override
    {
        ASSERT_EQ(chdir(OldCwd_.c_str()), 0);
    }

    // Order matters: Dir_ is initialised from Scratch_, so it must be declared after it.
    std::string OldCwd_;
    const NTesting::TScratchDir Scratch_{"k_fs_test"};
    const std::string Dir_ = Scratch_.Path();
};
}

TEST_F(TFsTest, ExistsRenameMakeDirectory)
{
    EXPECT_FALSE(NFs::Exists("f"));
    {
        TFile f("f", CreateNew | WrOnly);
    }
    EXPECT_TRUE(NFs::Exists("f"));
    EXPECT_TRUE(NFs::Rename("f", "g"));
    EXPECT_FALSE(NFs::Exists("f"));
    EXPECT_TRUE(NFs::Exists("g"));
    // The first rename took "f" away, so there is no source left.
    EXPECT_FALSE(NFs::Rename("f", "h"));

    // mkdir clears the umask bits from the mode. With 0 the sum 0400 + 0200 + 0100 + 040 = 0740
    // arrives whole; a umask of 077 would leave 0700.
    const mode_t old = umask(0);
    EXPECT_TRUE(NFs::MakeDirectory("d", NFs::FP_OWNER_READ | NFs::FP_OWNER_WRITE | NFs::FP_OWNER_EXEC | NFs::FP_GROUP_READ));
    umask(old);
    EXPECT_EQ(TFileStat("d").Mode & 0777, 0740u);
    EXPECT_FALSE(NFs::MakeDirectory("d"));
    EXPECT_EQ(NFs::CurrentWorkingDirectory(), TString(Dir_));
}

TEST_F(TFsTest, MakeDirectoryRecursive)
{
    EXPECT_TRUE(NFs::MakeDirectoryRecursive("a/b/c", NFs::FP_COMMON_FILE, false));
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        EXPECT_TRUE(TFileStat(p).IsDir()) << p;
    }
    EXPECT_TRUE(NFs::MakeDirectoryRecursive("a/b/c"));
    // Doubled slashes, "." and ".." must not stop the climb; only "d" is new here.
    EXPECT_TRUE(NFs::MakeDirectoryRecursive("a//b/./c/../c/d"));
    EXPECT_TRUE(TFileStat("a/b/c/d").IsDir());
    EXPECT_TRUE(NFs::MakeDirectoryRecursive(TString(Dir_) + "/abs/x"));
    EXPECT_TRUE(TFileStat("abs/x").IsDir());

    try {
        NFs::MakeDirectoryRecursive("a/b/c", NFs::FP_COMMON_FILE, true);
        ADD_FAILURE() << "no exception";
    } catch (const TIoException& e) {
        // Only the end is compared, because kthrow puts text of its own before the message.
        EXPECT_TRUE(TStringBuf(e.what()).EndsWith(": path a/b/c already exists with cwd (" + Dir_ + ")")) << e.what();
    }
}

TEST_F(TFsTest, MakeDirectoryRecursiveUnderAFileFails)
{
    {
        TFile f("file", CreateNew | WrOnly);
    }
    EXPECT_FALSE(NFs::MakeDirectoryRecursive("file/sub/dir"));
    // Even mustCreate gives false here, not an exception: the climb for the parent "file/sub"
    // fails on "file" and returns before the mkdir whose failure would throw.
    EXPECT_FALSE(NFs::MakeDirectoryRecursive("file/sub/dir", NFs::FP_COMMON_FILE, true));
    EXPECT_FALSE(NFs::MakeDirectoryRecursive("file"));
    try {
        // The parent is fine, but a file holds the name.
        NFs::MakeDirectoryRecursive("file", NFs::FP_COMMON_FILE, true);
        ADD_FAILURE() << "no exception";
    } catch (const TIoException& e) {
        // The exception text opens with the errno text that the failed mkdir left.
        EXPECT_TRUE(TStringBuf(e.what()).StartsWith("(File exists) ")) << e.what();
        EXPECT_TRUE(TStringBuf(e.what()).EndsWith(": failed to create file with cwd (" + Dir_ + ")")) << e.what();
    }
}

TEST_F(TFsTest, RemovedWorkingDirectoryEndsTheClimb)
{
    auto child = NTesting::RunInChild([] {
        if (mkdir("gone", 0700) != 0 || chdir("gone") != 0 || rmdir("../gone") != 0) {
            _exit(2);
        }
        // Exit codes: 0 for the expected refusal, 1 for a wrongly reported success, 2 when the
        // setup failed.
        _exit(NFs::MakeDirectoryRecursive("x/y") ? 1 : 0);
    });
    EXPECT_TRUE(child.Exited(0)) << child.Status << child.Err;

    auto cwd = NTesting::RunInChild([] {
        if (mkdir("gone2", 0700) != 0 || chdir("gone2") != 0 || rmdir("../gone2") != 0) {
            _exit(2);
        }
        try {
            NFs::CurrentWorkingDirectory();
        } catch (const TIoSystemError& e) {
            // Thrown without a location: the error text, then the message.
            _exit(TStringBuf(e.what()) == "(No such file or directory) failed to getcwd" ? 10 : 11);
        }
        // 12 means that nothing was thrown; 10 and 11 tell the right text from a wrong one.
        _exit(12);
    });
    EXPECT_TRUE(cwd.Exited(10)) << cwd.Status;
}
