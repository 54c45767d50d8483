#pragma once

// Test helper: runs a function in a forked child process and collects what it wrote to
// standard output and standard error and how it ended. The child ends with _exit(0)
// when the function returns; call exit() inside it to run the exit processing. A child
// still running after the time limit is killed by SIGALRM. Header-only, for tests.
// WaitForChild waits, within a bound, for a child that the code under test forked.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace NTesting {
struct TChildResult
{
    int Status = 0; // as waitpid gives it
    std::string Out;
    std::string Err;

    bool Exited(int code) const
    {
        return WIFEXITED(Status) && WEXITSTATUS(Status) == code;
    }

    bool Signalled(int sig) const
    {
        return WIFSIGNALED(Status) && WTERMSIG(Status) == sig;
    }

    size_t CountInErr(const std::string& what) const
    {
        size_t n = 0;
        for (size_t pos = Err.find(what); pos != std::string::npos; pos = Err.find(what, pos + what.size())) {
            ++n;
        }
        return n;
    }
};

// Waits for the child `pid` of this process to end and returns its status as waitpid
// gives it; a child still running after `timeoutSeconds` is killed (SIGKILL) and reaped,
// and the result is empty. The bound only turns a hang into a failure.
inline std::optional<int> WaitForChild(pid_t pid, unsigned timeoutSeconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (true) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

inline TChildResult RunInChild(const std::function<void()>& fn, unsigned timeoutSeconds = 30)
{
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        return {-1, {}, "pipe failed"};
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        alarm(timeoutSeconds);
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);

    TChildResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.Out, &result.Err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    waitpid(pid, &result.Status, 0);
    return result;
}
}
