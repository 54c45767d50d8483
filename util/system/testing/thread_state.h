#pragma once

// Test helper: lets a test wait until another of its threads is blocked in the kernel (in a
// lock, a condition or event wait, a sleep) instead of sleeping for a while in the hope that
// the thread got there by then. The thread publishes its id (CurrentThreadId) right before
// the blocking call; the test waits for the id, then for the thread's state, read from
// /proc/self/task/<id>/stat, to show it asleep. Header-only, for tests.
//
//   std::atomic<pid_t> waiter = 0;
//   std::thread thread([&] { waiter = NTesting::CurrentThreadId(); lock.Acquire(); ... });
//   while (!waiter) { std::this_thread::yield(); }
//   EXPECT_TRUE(NTesting::WaitUntilBlocked(waiter));

#include <chrono>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace NTesting {

inline pid_t CurrentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The kernel's state letter of a thread of this process: 'R' running or runnable, 'S'
// asleep until woken, ...; '?' once the thread is gone. Allocates nothing, so that it may
// run while another thread forks.
inline char GetThreadState(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return '?';
    }
    char text[512];
    auto size = ::read(fd, text, sizeof(text));
    ::close(fd);
    // "<tid> (<name>) <state> ...": the name (at most 15 bytes) may hold spaces and
    // parentheses of its own.
    const char* nameEnd = nullptr;
    for (ssize_t index = 0; index < size; ++index) {
        if (text[index] == ')') {
            nameEnd = text + index;
        }
    }
    if (!nameEnd || nameEnd + 2 >= text + size) {
        return '?';
    }
    return nameEnd[2];
}

// True once the thread is asleep; false when it ended or was never seen asleep within the
// time limit, which only a broken test reaches.
inline bool WaitUntilBlocked(pid_t tid, std::chrono::seconds timeout = std::chrono::seconds(60))
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto state = GetThreadState(tid);
        if (state == 'S') {
            return true;
        }
        if (state == '?' || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

} // namespace NTesting
