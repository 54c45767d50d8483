#include <util/system/cpu_id.h>
#include <util/system/datetime.h>
#include <util/system/execpath.h>
#include <util/system/getpid.h>
#include <util/system/hostname.h>
#include <util/system/hp_timer.h>
#include <util/system/info.h>

#include <gtest/gtest.h>

#include <algorithm>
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
    // The kernel moves the averages every five seconds, by as much as a burst of load
    // makes them: compared only when the system's reading is the same before and after.
    for (int attempt = 0;; ++attempt) {
        double before[3];
        ASSERT_EQ(getloadavg(before, 3), 3);
        double values[3] = {-1, -1, -1};
        EXPECT_EQ(NSystemInfo::LoadAverage(values, 3), 3u);
        double after[3];
        ASSERT_EQ(getloadavg(after, 3), 3);
        if (!std::equal(before, before + 3, after) && attempt < 100) {
            continue;
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(values[i], 0.0);
            EXPECT_EQ(values[i], before[i]);
        }
        break;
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
    const auto read = [] {
        timeval tv;
        gettimeofday(&tv, nullptr);
        return uint64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    };
    // Between two reads of the wall clock, however far apart a loaded machine puts them.
    const uint64_t before = read();
    const uint64_t now = MicroSeconds();
    const uint64_t after = read();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(TClockTest, NanoSleepSleepsAtLeastTheRequest)
{
    for (const uint64_t ns : {uint64_t(0), uint64_t(1000), uint64_t(20000000)}) {
        const auto start = std::chrono::steady_clock::now();
        NanoSleep(ns);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), static_cast<long long>(ns));
        // Catches a unit mistake (the 20 ms request taken as microseconds sleeps for 20 s),
        // not a slow wake-up on a loaded machine.
        EXPECT_LT(took, std::chrono::nanoseconds(ns) + std::chrono::seconds(10));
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

    // The rate agrees with the counter over a real interval. Each counter read lies
    // between two clock reads: the cycles counted took at least the inner span and at most
    // the outer one, however long the thread was held up around them.
    using TClock = std::chrono::steady_clock;
    const auto t0 = TClock::now();
    const uint64_t c0 = GetCycleCount();
    const auto t1 = TClock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t2 = TClock::now();
    const uint64_t c1 = GetCycleCount();
    const auto t3 = TClock::now();
    const double cycles = static_cast<double>(c1 - c0);
    const double shortest = std::chrono::duration<double>(t2 - t1).count();
    const double longest = std::chrono::duration<double>(t3 - t0).count();
    EXPECT_LE(cycles / longest, static_cast<double>(cps) * 1.1);
    EXPECT_GE(cycles / shortest, static_cast<double>(cps) * 0.9);
}
