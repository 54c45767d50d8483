/*
 * Tests the folder helpers: the name lookup against a table of paths, and directory creation
 * inside a scratch directory. The creation test goes from a nested path that succeeds, through a
 * repeat on the same path, to the failures caused by a regular file, which the last checks share.
 */
#include "dirut.h"

#include <util/system/error.h>
#include <util/system/fstat.h>
#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TEST(DirUtTest, GetFileNameComponent)
{
    const struct
    {
        const char* Path;
        const char* Name;
    } cases[] = {
        {"/usr/bin/tool", "tool"},
        {"tool", "tool"},
        {"dir/", ""},
        {"/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const char* name = GetFileNameComponent(c.Path);
        EXPECT_STREQ(name, c.Name) << c.Path;
        // The result points into the argument.
        EXPECT_GE(name, c.Path);
        // Equality is allowed: for "dir/" the result is the address of the terminating NUL.
        EXPECT_LE(name, c.Path + strlen(c.Path));
    }
}

TEST(DirUtTest, MakePathIfNotExist)
{
    NTesting::TScratchDir tmp("dirut_test");
    const std::string nested = tmp.File("a/b/c");
    MakePathIfNotExist(nested.c_str(), 0755);
    EXPECT_TRUE(TFileStat(nested.c_str()).IsDir());
    // umask() reports the old mask only while setting a new one, so the lambda sets 0 and puts the
    // old value back. With a mask of 022 the expected mode stays 0755, with 077 it is 0700.
    EXPECT_EQ(
        TFileStat(nested.c_str()).Mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());

    // An existing directory is fine.
    EXPECT_NO_THROW(MakePathIfNotExist(nested.c_str(), 0755));

    const std::string file = tmp.File("file");
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    try {
        MakePathIfNotExist(file.c_str(), 0755);
        FAIL() << "no exception";
    } catch (const TSystemError& e) {
        EXPECT_NE(std::string(e.what()).find("failed to create directory " + file), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("util/folder/dirut.cpp:"), std::string::npos) << e.what();
    }

    // A path below a regular file can not be created either.
    const std::string below = file + "/sub";
    EXPECT_THROW(MakePathIfNotExist(below.c_str(), 0755), TSystemError);
}
