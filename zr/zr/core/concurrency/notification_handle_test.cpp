/*
 * Tests the handle through the descriptor it exposes, using poll to see whether a signal is
 * pending. The cases cover draining, the non-blocking read end and waking a second thread.
 */
#include <zr/zr/core/concurrency/notification_handle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace NZR::NConcurrency {
namespace {

////////////////////////////////////////////////////////////////////////////////

bool IsReadable(int fd, int timeoutMs = 0)
{
    pollfd entry{fd, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as not readable.
    return poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN);
}

TEST(TNotificationHandleTest, RaisesAreDrainedByOneClear)
{
    // Zero checks Clear on an empty pipe; the 1000 unread bytes must fit in the pipe, as nothing
    // drains it during the raises.
    for (int raises : {0, 1, 3, 1000}) {
        SCOPED_TRACE(raises);
        TNotificationHandle handle;
        EXPECT_FALSE(IsReadable(handle.GetFD()));
        for (int index = 0; index < raises; ++index) {
            handle.Raise();
        }
        EXPECT_EQ(raises > 0, IsReadable(handle.GetFD()));
        handle.Clear();
        EXPECT_FALSE(IsReadable(handle.GetFD()));
        // A second clear finds nothing and returns at once.
        handle.Clear();
        EXPECT_FALSE(IsReadable(handle.GetFD()));
    }
}

TEST(TNotificationHandleTest, ReadEndIsNonBlocking)
{
    TNotificationHandle handle;
    char c;
    EXPECT_EQ(-1, read(handle.GetFD(), &c, 1));
    EXPECT_EQ(EAGAIN, errno);
}

TEST(TNotificationHandleTest, WakesThreadWaitingOnDescriptor)
{
    TNotificationHandle handle;
    std::atomic<int> wakeUps = 0;
    std::atomic<bool> stop = false;
    std::thread waiter([&] {
        while (!stop) {
            if (IsReadable(handle.GetFD(), 10'000)) {
                handle.Clear();
                ++wakeUps;
            }
        }
    });
    for (int round = 1; round <= 5; ++round) {
        handle.Raise();
        // Waiting out each round keeps one Clear from swallowing several raises, which would leave
        // the count below 5.
        while (wakeUps.load() < round) {
            std::this_thread::yield();
        }
    }
    // Set before the last raise, so a waiter woken by it sees the flag. The waiter may also leave
    // without consuming that byte, so the final count is 5 or 6.
    stop = true;
    handle.Raise();
    waiter.join();
    EXPECT_GE(wakeUps.load(), 5);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NConcurrency
