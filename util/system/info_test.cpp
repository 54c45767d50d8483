#include <util/system/cpu_id.h>
#include <util/system/datetime.h>
#include <util/system/execpath.h>
#include <util/system/getpid.h>
#include <util/system/hostname.h>
#include <util/system/hp_timer.h>
#include <util/system/info.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <sys/time.h>
#include <unistd.h>

TEST(TSystemInfoTest, MatchesTheSystem)
{
    EXPECT_EQ(NSystemInfo::NumberOfCpus(), static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(NSystemInfo::CachedNumberOfCpus(), NSystemInfo::NumberOfCpus());
    EXPECT_EQ(NSystemInfo::GetPageSize(), static_cast<size_t>(getpagesize()));
    const size_t total = NSystemInfo::TotalMemorySize();
    EXPECT_GT(total, size_t(64) << 20);
    EXPECT_EQ(total % NSystemInfo::GetPageSize(), 0u);
    EXPECT_EQ(GetPID(), getpid());

    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(HostName(), host);
    EXPECT_EQ(&HostName(), &HostName());
}

TEST(TSystemInfoTest, LoadAverage)
{
    double values[3] = {-1, -1, -1};
    EXPECT_EQ(NSystemInfo::LoadAverage(values, 3), 3u);
    double expected[3];
    ASSERT_EQ(getloadavg(expected, 3), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(values[i], 0.0);
        EXPECT_NEAR(values[i], expected[i], 2.0);
    }
}

TEST(TSystemInfoTest, ExecPathIsThisProgram)
{
    const TString& path = GetExecPath();
    EXPECT_TRUE(path.StartsWith('/')) << path;
    EXPECT_TRUE(path.EndsWith("/util_system_test")) << path;
    EXPECT_EQ(access(path.c_str(), X_OK), 0);
    EXPECT_EQ(&path, &GetExecPath());
}

TEST(TClockTest, MicroSecondsFollowsTheWallClock)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    const uint64_t expected = uint64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    const uint64_t now = MicroSeconds();
    EXPECT_GE(now, expected);
    EXPECT_LT(now - expected, 1000000u);
}

TEST(TClockTest, NanoSleepSleepsAtLeastTheRequest)
{
    for (const uint64_t ns : {uint64_t(0), uint64_t(1000), uint64_t(20000000)}) {
        const auto start = std::chrono::steady_clock::now();
        NanoSleep(ns);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), static_cast<long long>(ns));
        EXPECT_LT(took, std::chrono::nanoseconds(ns) + std::chrono::milliseconds(500));
    }
}

TEST(TClockTest, RdtscpIsDetectedBeforeMain)
{
    EXPECT_EQ(HaveRdtscp, NX86::HaveRDTSCP());
    const uint64_t a = GetCycleCount();
    const uint64_t b = GetCycleCount();
    EXPECT_LE(a, b);
}

TEST(TClockTest, CyclesPerSecondIsMeasuredOnce)
{
    const uint64_t cps = NHPTimer::GetCyclesPerSecond();
    EXPECT_EQ(cps, NHPTimer::GetCyclesPerSecond());
    EXPECT_GT(cps, 100000000u); // above 100 MHz

    // The rate agrees with the counter over a real interval.
    const uint64_t c0 = GetCycleCount();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t c1 = GetCycleCount();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double measured = static_cast<double>(c1 - c0) / seconds;
    EXPECT_NEAR(measured / static_cast<double>(cps), 1.0, 0.1);
}
