/*
 * Checks the hash and date by their form, and the information block against the other getters, so
 * that these checks hold whatever commit and machine the build came from.
 */
#include <library/python/svn_version/svnversion.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(TSvnVersion, FactsHaveTheirForms)
{
    EXPECT_STREQ(GetVCS(), "orv");
    EXPECT_EQ(GetProgramSvnRevision(), -1);
    EXPECT_EQ(GetProgramCommitId(), GetProgramHash());
    // The optional group lets an empty hash pass too; otherwise exactly 40 lowercase digits are
    // needed.
    EXPECT_TRUE(std::regex_match(GetProgramHash(), std::regex("([0-9a-f]{40})?")));
    EXPECT_TRUE(std::regex_match(GetProgramBuildDate(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    EXPECT_GE(GetTorvaneLastChangeNum(), 0);
    EXPECT_EQ(GetTorvanePatchNumber(), 0);
}

TEST(TSvnVersion, InfoBlockLayout)
{
    const std::string info = GetProgramSvnVersion();
    EXPECT_EQ(static_cast<const void*>(GetProgramSvnVersion()), static_cast<const void*>(GetProgramSvnVersion())) << "built once";
    const std::string expectedStart = std::string("Orv info:\n    Branch: ") + GetBranch() + "\n    Commit: " + GetProgramHash() + "\n";
    EXPECT_EQ(info.substr(0, expectedStart.size()), expectedStart);
    EXPECT_NE(info.find(std::string("\n    Build by: ") + GetProgramBuildUser() + "\n"), std::string::npos);
    EXPECT_NE(info.find(std::string("\n    Hostname: ") + GetProgramBuildHost() + "\n    Host information: \n        "), std::string::npos);
    // Six characters: the line feed ending the host information, that of the empty line, and four
    // blanks.
    EXPECT_EQ(info.substr(info.size() - 6), "\n\n    ");
}
