/*
 * Tests how a path is split, rebuilt and shortened to its parent, and how copies share the cached
 * split. A table drives the first test; later ones walk up to the root or ".", compare addresses
 * to prove sharing, and read one split from several threads. The fatal NUL check runs in a child,
 * since it aborts the process.
 */
#include "path.h"

#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
struct TSplitCase
{
    const char* Path;
    std::vector<const char*> Components;
    bool Absolute;
    const char* Parent;
};

// A ".." removes the name before it but stays when there is none: "a/b/../../.." loses b, then a,
// and keeps the third "..". A lone "." is kept as a component while "./" yields none, yet both
// have the parent ".".
const TSplitCase SplitCases[] = {
    {"/", {}, true, "/"},
    {"//a", {"a"}, true, "/"},
    {"/a/b/", {"a", "b"}, true, "/a"},
    {"/..", {".."}, true, "/"},
    {"/../a", {"..", "a"}, true, "/.."},
    {"a", {"a"}, false, "."},
    {"a/b", {"a", "b"}, false, "a"},
    {"a//b/./c", {"a", "b", "c"}, false, "a/b"},
    {"a/../b", {"b"}, false, "."},
    {"../a", {"..", "a"}, false, ".."},
    {"../..", {"..", ".."}, false, ".."},
    {".", {"."}, false, "."},
    {"./", {}, false, "."},
    {"..", {".."}, false, "."},
    {"a/b/../../..", {".."}, false, "."},
};

std::vector<TString> Components(const TFsPath::TSplit& split)
{
    return std::vector<TString>(split.begin(), split.end());
}
}

TEST(TFsPathTest, SplitAndParent)
{
    for (const TSplitCase& c : SplitCases) {
        SCOPED_TRACE(c.Path);
        const TFsPath path(c.Path);
        const TFsPath::TSplit& split = path.GetSplit();
        EXPECT_EQ(Components(split), std::vector<TString>(c.Components.begin(), c.Components.end()));
        EXPECT_EQ(split.Absolute, c.Absolute);
        EXPECT_TRUE(split.Drive.empty());
        EXPECT_EQ(TString(path.Parent()), c.Parent);
    }
}

TEST(TFsPathTest, UndefinedPath)
{
    const TFsPath empty;
    EXPECT_FALSE(empty.IsDefined());
    EXPECT_FALSE(empty.Parent().IsDefined());
    EXPECT_FALSE(TFsPath("").Parent().IsDefined());
    EXPECT_TRUE(TFsPath(".").IsDefined());
}

TEST(TFsPathTest, Reconstruct)
{
    EXPECT_EQ(TPathSplitUnix("/a//b/./c/").Reconstruct(), "/a/b/c");
    EXPECT_EQ(TPathSplitUnix("a/../../b").Reconstruct(), "../b");
    EXPECT_EQ(TPathSplitUnix("/").Reconstruct(), "/");
    EXPECT_EQ(TPathSplitUnix("./").Reconstruct(), "");
}

TEST(TFsPathTest, WalkingUpEndsAtRootOrDot)
{
    TFsPath abs("/a/b");
    abs = abs.Parent();
    EXPECT_EQ(TString(abs), "/a");
    abs = abs.Parent();
    EXPECT_EQ(TString(abs), "/");
    EXPECT_EQ(TString(abs.Parent()), "/");

    TFsPath rel("x/y/z");
    // The repeated "." shows that a relative walk stops changing there, so a loop to the top must
    // test for that and not for an empty path.
    for (const char* expected : {"x/y", "x", ".", "."}) {
        rel = rel.Parent();
        EXPECT_EQ(TString(rel), expected);
    }
}

TEST(TFsPathTest, ComponentsViewTheTextAndCopiesShareTheSplit)
{
    const TFsPath path(TString("/usr/local/bin"));
    const TFsPath::TSplit& split = path.GetSplit();
    const TString& text = path;
    ASSERT_EQ(split.size(), 3u);
    // "local" starts at offset 5, after "/usr/"; the equal address proves that the component is a
    // view and not a copy.
    EXPECT_EQ(split[1].data(), text.data() + 5);

    const TFsPath copy = path;
    EXPECT_EQ(&copy.GetSplit(), &split);
    // One reference each from path and copy. The split existed before the copy was made; otherwise
    // each would build its own.
    EXPECT_EQ(split.RefCount(), 2);

    // Parent works on a private copy and leaves the shared split alone.
    EXPECT_EQ(TString(copy.Parent()), "/usr/local");
    EXPECT_EQ(split.size(), 3u);
}

TEST(TFsPathTest, CopiesUsedFromSeveralThreads)
{
    const TFsPath path(TString("/a/b/c/d"));
    // Built before copying, so that all threads read the same split through their own TFsPath.
    path.GetSplit();
    std::vector<std::thread> threads;
    // Sized in advance: each thread writes its own element, and a reallocation would move them.
    std::vector<TString> parents(8);
    for (size_t i = 0; i < parents.size(); ++i) {
        threads.emplace_back([copy = path, &parents, i] {
            for (int j = 0; j < 1000; ++j) {
                parents[i] = copy.Parent();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const TString& p : parents) {
        EXPECT_EQ(p, "/a/b/c");
    }
}

TEST(TFsPathTest, NulByteInTextIsFatal)
{
    const auto result = NTesting::RunInChild([] {
        // The explicit length keeps the NUL and the b after it in the string.
        TFsPath path(TString("a\0b", 3));
    });
    EXPECT_TRUE(result.Signalled(SIGABRT));
    EXPECT_NE(result.Err.find("VerifyPath"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("!path.Contains('\\0')"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("wrong format of TFsPath"), std::string::npos) << result.Err;

    // A NUL-terminated string is taken as it is.
    EXPECT_EQ(TString(TFsPath("a")), "a");
}
