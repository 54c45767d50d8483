/*
 * Checks the SO_REUSEPORT probe, the owning socket holder and the SIGPIPE set-up. Replacement
 * socket functions in this executable read the atomics below, so a test picks an errno, calls the
 * probe and then looks at the call count and the last descriptor. Cases that need an empty cache
 * or end in an abort run in a child, which reports a failed check through its own exit code.
 */
#include "init.h"
#include "reuse_port.h"
#include "sock.h"

#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// The test executable interposes socket() and getsockopt() to count the probe's sockets
// and to make them fail on demand. Everything else passes through to the C library.
namespace {
std::atomic<int> SocketCalls{0};
std::atomic<int> LastSocket{-1};
std::atomic<int> GetSockOptErrno{0}; // 0: the real getsockopt
std::atomic<int> SocketErrno{0}; // 0: the real socket

// RTLD_NEXT continues the symbol search after this executable; an ordinary lookup could find the
// replacement again and recurse. F must match the C signature, as the cast checks nothing.
template <class F>
F Real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// F_GETFD only reads descriptor flags, so the check changes nothing. Errors other than EBADF count
// as open, and -1 counts as closed.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}
}

extern "C" int socket(int domain, int type, int protocol) noexcept
{
    static const auto real = Real<int (*)(int, int, int)>("socket");
    // Counted before the forced failure is considered, so a refused call is included too.
    ++SocketCalls;
    if (const int err = SocketErrno.load()) {
        LastSocket = -1;
        errno = err;
        return -1;
    }
    const int fd = real(domain, type, protocol);
    // Kept after the caller closes it, so that a test can ask whether the probe left its socket
    // open.
    LastSocket = fd;
    return fd;
}

extern "C" int getsockopt(int fd, int level, int optname, void* optval, socklen_t* optlen) noexcept
{
    if (const int err = GetSockOptErrno.load()) {
        errno = err;
        return -1;
    }
    static const auto real = Real<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
    return real(fd, level, optname, optval, optlen);
}

TEST(ReusePortTest, ProbedOnceAndCached)
{
    // Each case runs in a fresh child, whose cache is still empty.
    const struct
    {
        int Errno;
        bool Expected;
    } cases[] = {
        {0, true},
        {ENOPROTOOPT, false},
    };
    for (const auto& c : cases) {
        const auto result = NTesting::RunInChild([&] {
            GetSockOptErrno = c.Errno;
            SocketCalls = 0;
            if (IsReusePortAvailable() != c.Expected) {
                _exit(1);
            }
            // One socket was created and it is closed again by the time the answer arrives.
            if (SocketCalls != 1 || IsOpen(LastSocket)) {
                _exit(2);
            }
            // Cached: the system is not asked again, even when it would answer otherwise.
            GetSockOptErrno = c.Errno ? 0 : ENOPROTOOPT;
            if (IsReusePortAvailable() != c.Expected || SocketCalls != 1) {
                _exit(3);
            }
        });
        EXPECT_TRUE(result.Exited(0)) << "errno " << c.Errno << ": status " << result.Status << " " << result.Err;
    }
}

TEST(ReusePortTest, FailedProbeAnswersFalseAndIsRetried)
{
    // An unexpected getsockopt error: false, described on the debug stream, not cached.
    auto result = NTesting::RunInChild([] {
        setenv("DBGOUT", "1", 1);
        GetSockOptErrno = EACCES;
        SocketCalls = 0;
        if (IsReusePortAvailable()) {
            _exit(1);
        }
        if (SocketCalls != 1 || IsOpen(LastSocket)) {
            _exit(2);
        }
        GetSockOptErrno = 0;
        // A count of 2 shows that the failed first attempt was not cached: the second call opened
        // a new socket and got the real answer.
        if (!IsReusePortAvailable() || SocketCalls != 2) {
            _exit(3);
        }
    });
    EXPECT_TRUE(result.Exited(0)) << result.Status << " " << result.Err;
    EXPECT_NE(result.Err.find("Unexpected error in getsockopt"), std::string::npos) << result.Err;

    // No descriptor left for the probe's socket.
    result = NTesting::RunInChild([] {
        setenv("DBGOUT", "1", 1);
        // Forces the error without using up the child's descriptors, which the debug output and
        // the retry still need.
        SocketErrno = EMFILE;
        if (IsReusePortAvailable()) {
            _exit(1);
        }
        SocketErrno = 0;
        if (!IsReusePortAvailable()) {
            _exit(2);
        }
    });
    EXPECT_TRUE(result.Exited(0)) << result.Status << " " << result.Err;
    EXPECT_NE(result.Err.find("(Too many open files)"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("Cannot create AF_INET socket"), std::string::npos) << result.Err;
}

TEST(SocketHolderTest, Close)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        TSocketHolder holder(fds[0]);
        EXPECT_EQ(int(holder), fds[0]);
        holder.Close();
        EXPECT_EQ(int(holder), -1);
        EXPECT_FALSE(IsOpen(fds[0]));
        holder.Close(); // nothing held: nothing happens
    }
    {
        TSocketHolder holder(fds[1]);
    }
    // The first descriptor was closed by an explicit call, this one by the destructor alone.
    EXPECT_FALSE(IsOpen(fds[1]));

    TSocketHolder none(-1);
    none.Close();
    EXPECT_EQ(int(none), -1);
}

TEST(SocketHolderTest, ClosingABadDescriptorIsFatal)
{
    const auto result = NTesting::RunInChild([] {
        // Duplicating and closing yields a number that was valid a moment ago and now gives EBADF.
        // The holder's destructor at the end of the lambda hits it, after the number has been
        // printed.
        const int fd = dup(STDOUT_FILENO);
        close(fd);
        TSocketHolder holder(fd);
        fprintf(stderr, "closing fd=%d\n", fd);
    });
    EXPECT_TRUE(result.Signalled(SIGABRT)) << result.Status;
    const size_t pos = result.Err.find("closing fd=");
    ASSERT_NE(pos, std::string::npos) << result.Err;
    // Skips the 8 characters of "closing " and stops at the newline: "closing fd=7" gives "fd=7",
    // the form the fatal message uses.
    const std::string fdText = result.Err.substr(pos + 8, result.Err.find('\n', pos) - pos - 8);
    EXPECT_NE(result.Err.find("must not quietly close bad descriptor: " + fdText), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("errno != EBADF"), std::string::npos) << result.Err;
}

TEST(NetworkInitTest, BrokenPipeIsAnErrorNotASignal)
{
    // Set up before main by the static initialiser.
    struct sigaction current;
    // A null new action makes this a pure query of the current disposition.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    InitNetworkSubSystem();

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TSocketHolder writer(fds[0]);
    // With the peer closed, the write below raises SIGPIPE; were it not ignored, the signal would
    // end the test process before errno could be checked.
    close(fds[1]);
    EXPECT_EQ(write(writer, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}
