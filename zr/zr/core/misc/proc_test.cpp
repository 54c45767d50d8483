/*
 * Checks thread ids within and across threads, the text of system error codes, and the
 * registration of their range. The name tests call the formatter directly, while the range test
 * goes through the error model and the registry.
 */
#include <zr/zr/core/misc/proc.h>

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/error_code.h>

#include <gtest/gtest.h>

#include <thread>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TProcTest, ThreadIdsAreStablePerThreadAndDistinctAcrossThreads)
{
    auto mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    EXPECT_NE(mine, 0u);
    uint64_t other = 0;
    // Joining in the same statement makes the write to `other` visible before it is read. The
    // calling thread is still alive, so the kernel cannot have given its id to the new one.
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(other, mine);
    EXPECT_NE(other, 0u);
}

TEST(TProcTest, SystemErrorCodesPrintTheirNames)
{
    struct TCase
    {
        int Code;
        const char* Text;
    };
    // Covers codes with a literal, then the first and last codes of the range, which have none and
    // print as numbers.
    for (auto [code, text] : {
             TCase{4200 + ENOENT, "NOENT"},
             TCase{4200 + EDQUOT, "DQUOT"},
             TCase{4200 + ECONNREFUSED, "CONNREFUSED"},
             TCase{4200, "ELinuxErrorCode(4200)"},
             TCase{4399, "ELinuxErrorCode(4399)"}}) {
        EXPECT_EQ(LinuxErrorCodeFormatter(code), text) << code;
    }
    // Linux numbering, not another platform's.
    EXPECT_EQ(static_cast<int>(ELinuxErrorCode::NOENT), 4202);
    // `ETIMEDOUT` is 110 on Linux, so 4200 + 110.
    EXPECT_EQ(static_cast<int>(ELinuxErrorCode::TIMEDOUT), 4310);
}

TEST(TProcDeathTest, SystemErrorRangeIsRegistered)
{
    EXPECT_EQ(static_cast<int>(TError::FromSystem(ENOENT).GetCode()), 4202);
    // The range is taken: registering any part of it again is an overlap.
    EXPECT_DEATH(
        TErrorCodeRegistry::Get()->RegisterErrorCodeRange(4300, 4300, "NZR::EOther", [](int) { return TString(); }),
        "");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
