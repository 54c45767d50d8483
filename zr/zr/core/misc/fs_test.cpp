/*
 * Compares the pure path functions with literal results and runs the functions that touch the file
 * system inside a scratch directory. The fixture supplies that directory and restores the working
 * directory, which belongs to the whole process and which one test changes. Failures are checked
 * down to the exception type, message and inner error code. The last test looks up the error code
 * that the header declares.
 */
#include <zr/zr/core/misc/fs.h>

#include <zr/zr/core/misc/error.h>

#include <util/system/error.h>
#include <util/system/fs.h>
#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace NZR::NFS {
namespace {

TEST(TFSPathsTest, JoinPaths)
{
    const struct
    {
        TStringBuf First;
        TStringBuf Second;
        TStringBuf Expected;
    } cases[] = {
        {"a", "b", "a/b"},
        {"a/", "/b", "a/b"},
        {"a/", "b", "a/b"},
        {"a", "/b", "a/b"},
        {"", "b", "b"},
        {"a", "", "a"},
        {"", "", ""},
        {"/", "/", "/"},
        {"/x/y", "z/w", "/x/y/z/w"},
    };
    for (const auto& row : cases) {
        // The two inputs are streamed so that a failure names the row it came from.
        EXPECT_EQ(JoinPaths(row.First, row.Second), row.Expected) << row.First << " + " << row.Second;
    }
}

TEST(TFSPathsTest, CombinePaths)
{
    EXPECT_EQ(CombinePaths("/p", "/q"), "/q");
    EXPECT_EQ(CombinePaths("/p", "q"), "/p/q");
    // An empty second path is not absolute, so it goes on to JoinPaths, which returns the first
    // side.
    EXPECT_EQ(CombinePaths("p", ""), "p");
    EXPECT_EQ(CombinePaths("", "/q"), "/q");
}

class TFSTempDirTest
    : public ::testing::Test
{
protected:
    void SetUp() override
    {
        OldCwd_ = NFs::CurrentWorkingDirectory();
    }

    // Back out of the directory before it goes.
    void TearDown() override
    {
        ASSERT_EQ(::chdir(OldCwd_.c_str()), 0);
    }

    const ::NTesting::TScratchDir Scratch_{"zr_fs_test"};
    // Initialised from Scratch_, so it must stay declared after it: members are built in
    // declaration order.
    const TString Root_ = Scratch_.Path();
    TString OldCwd_;
};

TEST_F(TFSTempDirTest, GetDirectoryName)
{
    ASSERT_TRUE(NFs::MakeDirectoryRecursive(Root_ + "/w/x"));
    ASSERT_EQ(::chdir((Root_ + "/w").c_str()), 0);
    auto cwd = NFs::CurrentWorkingDirectory(); // resolved, as getcwd reports it

    EXPECT_EQ(GetDirectoryName("/a/b/c"), "/a/b");
    EXPECT_EQ(GetDirectoryName("/a"), "/");
    EXPECT_EQ(GetDirectoryName("/a/b/"), "/a/b");
    EXPECT_EQ(GetDirectoryName("c"), cwd);
    EXPECT_EQ(GetDirectoryName("c/d"), cwd + "/c");

    // An empty path stands for the working directory itself. From w/x its directory part is
    // therefore w, the path saved in cwd before this second chdir.
    ASSERT_EQ(::chdir("x"), 0);
    EXPECT_EQ(GetDirectoryName(""), cwd);
}

TEST_F(TFSTempDirTest, MakeDirRecursive)
{
    auto path = Root_ + "/one/two/three";
    MakeDirRecursive(path, 0755);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    // An existing directory is fine.
    EXPECT_NO_THROW(MakeDirRecursive(path, 0755));

    // A parent that is a regular file.
    auto file = Root_ + "/file";
    std::ofstream(file.c_str()) << "data";
    EXPECT_THROW(MakeDirRecursive(file + "/sub", 0777), TSystemError);
    // The path exists here, but as a regular file, which must not pass for an existing directory.
    EXPECT_THROW(MakeDirRecursive(file, 0777), TSystemError);
}

TEST_F(TFSTempDirTest, DiskSpaceStatistics)
{
    auto statistics = GetDiskSpaceStatistics(Root_);
    // The sizes depend on the machine and change while the test runs, so only their order is
    // checked: available <= free <= total.
    EXPECT_GT(statistics.TotalSpace, 0);
    EXPECT_GE(statistics.FreeSpace, statistics.AvailableSpace);
    EXPECT_GE(statistics.TotalSpace, statistics.FreeSpace);
    EXPECT_GE(statistics.AvailableSpace, 0);

    auto missing = Root_ + "/missing";
    try {
        GetDiskSpaceStatistics(missing);
        // Without this line the test would pass when nothing is thrown, since the checks sit in
        // the catch block.
        FAIL() << "no exception";
    } catch (const TErrorException& ex) {
        const auto& error = ex.Error();
        // The outer error has only the generic code and names the path; the cause is its single
        // inner error. That code is 4200 plus errno, so ENOENT, which is 2 on Linux, gives 4202.
        EXPECT_EQ(error.GetCode(), NZR::EErrorCode::Generic);
        EXPECT_EQ(error.GetMessage(), "Failed to get disk space statistics for " + missing);
        ASSERT_EQ(error.InnerErrors().size(), 1u);
        EXPECT_EQ(static_cast<int>(error.InnerErrors()[0].GetCode()), 4200 + ENOENT);
    }
}

TEST(TFSErrorCodeTest, IOErrorIsRegistered)
{
    // The lookup goes by number alone, so it succeeds only if DEFINE_ERROR_ENUM in fs.h has
    // registered the code by run time.
    const auto* info = TErrorCodeRegistry::Get()->FindStandaloneCode(19000);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Name, "IOError");
    EXPECT_EQ(info->Namespace, "NZR::NFS");
}

} // namespace
} // namespace NZR::NFS
