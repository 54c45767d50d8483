/*
 * Tests the build texts mostly through the NDetail functions with made-up build facts, so the
 * expected strings do not depend on the machine. The last test reads the facts of the running
 * binary and therefore checks relations between values more than fixed texts.
 */
#include <zr/zr/build/build.h>

#include <library/python/svn_version/svnversion.h>

#include <gtest/gtest.h>

namespace NZR {
namespace {

// Forty characters long; its first sixteen, 0123456789abcdef, are what the expected texts below
// contain.
const TString Hash = "0123456789abcdef0123456789abcdef01234567";

// The hash is the same in each result; a test that needs another one overwrites it afterwards. The
// branch matters only to the user agent, as the version string takes its branch as a separate
// argument.
NDetail::TBuildInfo MakeInfo(int revision, TString user, TString branch = "some-branch")
{
    NDetail::TBuildInfo info;
    info.SvnRevision = revision;
    info.CommitHash = Hash;
    info.BuildUser = std::move(user);
    info.Branch = std::move(branch);
    return info;
}

TEST(TBuildTest, CommitHashTruncation)
{
    EXPECT_EQ(TruncateCommitHash("-1"), "0000000000000000");
    EXPECT_EQ(TruncateCommitHash(Hash), "0123456789abcdef");
    EXPECT_EQ(TruncateCommitHash("abc"), "abc");
    EXPECT_EQ(TruncateCommitHash(""), "");
}

TEST(TBuildTest, VersionString)
{
    struct TCase
    {
        int Revision;
        TString User;
        TString Expected;
    };
    // The rows cover a replaced user name, a user that gets no suffix, a positive revision, and
    // revision 0, which still selects the hash.
    const TCase cases[] = {
        {-1, "Unknown user", "22.3.0-local-vqdebug~0123456789abcdef+brimfold"},
        {-1, "teamcity", "22.3.0-local-vqdebug~0123456789abcdef"},
        {12345, "alice", "22.3.0-local-vqdebug~r12345+alice"},
        {0, "bob", "22.3.0-local-vqdebug~0123456789abcdef+bob"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(NDetail::CreateZRVersion(22, 3, 0, "local", MakeInfo(testCase.Revision, testCase.User)), testCase.Expected);
    }

    auto unknown = MakeInfo(-1, "x");
    unknown.CommitHash = "-1";
    EXPECT_EQ(NDetail::CreateZRVersion(1, 2, 3, "b", unknown), "1.2.3-b-vqdebug~0000000000000000+x");
}

TEST(TBuildTest, UserAgent)
{
    EXPECT_EQ(NDetail::BuildRpcUserAgent(MakeInfo(12345, "u", "trunk"), "V"), "zr-cpp/trunk~r12345");
    EXPECT_EQ(NDetail::BuildRpcUserAgent(MakeInfo(-1, "u", "releases/zr/22.3"), "V"), "zr-cpp/V");
    // The branch equals the commit hash here, as in a detached build, so "local" takes its place.
    EXPECT_EQ(NDetail::BuildRpcUserAgent(MakeInfo(-1, "u", Hash), "V"), "zr-cpp/local~0123456789abcdef");
    EXPECT_EQ(NDetail::BuildRpcUserAgent(MakeInfo(-1, "u", "feature"), "V"), "zr-cpp/feature~0123456789abcdef");
}

TEST(TBuildTest, ThisBuild)
{
    TString version = GetVersion();
    // These numbers repeat the constants in build.cpp and have to change together with them.
    EXPECT_EQ(version, CreateZRVersion(22, 3, 0, "local"));
    EXPECT_TRUE(version.StartsWith("22.3.0-local-vqdebug~")) << version;
    // Both sides are const char*, so this compares addresses: the second call must return the same
    // cached string.
    EXPECT_EQ(GetVersion(), GetVersion());
    EXPECT_EQ(TString(GetBuildHost()), TString(GetProgramBuildHost()));
    EXPECT_EQ(TString(GetBuildTime()), TString(GetProgramBuildDate()));
    EXPECT_FALSE(GetCommitHash().empty());
}

} // namespace
} // namespace NZR
