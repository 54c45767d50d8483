#pragma once

// TSocketHolder: an owning socket descriptor that refuses to close a bad descriptor
// quietly; GetSockOpt: getsockopt for a value of type T. A holder belongs to one thread
// at a time.

#include <util/system/compiler.h>

#include <sys/socket.h>

class TSocketHolder
{
public:
    TSocketHolder() noexcept = default;

    // Takes ownership of fd (-1: nothing held).
    explicit TSocketHolder(int fd) noexcept
        : Fd_(fd)
    {
    }

    TSocketHolder(TSocketHolder&& other) noexcept
        : Fd_(other.Release())
    {
    }

    TSocketHolder& operator=(TSocketHolder&& other) noexcept
    {
        if (this != &other) {
            Close();
            Fd_ = other.Release();
        }
        return *this;
    }

    TSocketHolder(const TSocketHolder&) = delete;
    TSocketHolder& operator=(const TSocketHolder&) = delete;

    ~TSocketHolder()
    {
        Close();
    }

    operator int() const noexcept
    {
        return Fd_;
    }

    // Closes the descriptor and forgets it. A descriptor the system calls bad (EBADF) is
    // a fatal failure: somebody else closed it. Other close failures are ignored.
    void Close() noexcept;

    // Gives up ownership without closing.
    int Release() noexcept
    {
        const int fd = Fd_;
        Fd_ = -1;
        return fd;
    }

private:
    int Fd_ = -1;
};

// getsockopt with a length of sizeof(T); returns its result, the caller reads errno.
template <class T>
inline int GetSockOpt(int s, int level, int optname, T& value) noexcept
{
    socklen_t len = sizeof(value);
    return getsockopt(s, level, optname, &value, &len);
}
