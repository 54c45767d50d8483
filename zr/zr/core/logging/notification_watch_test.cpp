#include <zr/zr/core/logging/notification_watch.h>

#include <gtest/gtest.h>

#include <csignal>

namespace NZR::NLogging {
namespace {

////////////////////////////////////////////////////////////////////////////////

// A watch given a descriptor, as a file-change backend would have handed it.
class TWatchWithDescriptor
    : public TNotificationWatch
{
public:
    TWatchWithDescriptor(int wd, TCallback<void()> callback)
        : TNotificationWatch("/var/log/app.log", std::move(callback))
    {
        WD_ = wd;
    }

    void Recreate()
    {
        CreateWatch();
    }
};

TEST(TNotificationWatchTest, NothingIsEverWatchedHere)
{
    EXPECT_EQ(TNotificationHandle().Poll(), 0);

    int runs = 0;
    TNotificationWatch watch("/var/log/app.log", Bind([&] { ++runs; }));
    EXPECT_EQ(watch.GetWD(), -1);
    EXPECT_FALSE(watch.IsValid());
    watch.Run();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(watch.IsValid());
}

TEST(TNotificationWatchTest, RunGivesUpTheDescriptorBeforeAcquiringAnother)
{
    // A watch that holds a descriptor passes the check on re-creation only because the
    // run dropped it first.
    for (int wd : {0, 1, 7}) {
        int runs = 0;
        TWatchWithDescriptor watch(wd, Bind([&] { ++runs; }));
        EXPECT_TRUE(watch.IsValid());
        watch.Run();
        EXPECT_EQ(runs, 1) << wd;
        EXPECT_EQ(watch.GetWD(), -1) << wd;
        EXPECT_FALSE(watch.IsValid()) << wd;
    }
}

TEST(TNotificationWatchDeathTest, CreatingOverAHeldDescriptorIsFatal)
{
    // -1 and 0 pass the check; a descriptor above 0 still held is fatal.
    for (int wd : {-1, 0}) {
        TWatchWithDescriptor watch(wd, Bind([] {}));
        watch.Recreate();
        EXPECT_EQ(watch.GetWD(), -1) << wd;
    }
    for (int wd : {1, 7}) {
        EXPECT_EXIT(
            {
                TWatchWithDescriptor watch(wd, Bind([] {}));
                watch.Recreate();
            },
            ::testing::KilledBySignal(SIGILL),
            "ZR_VERIFY\\(WD_ <= 0\\)")
            << wd;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
