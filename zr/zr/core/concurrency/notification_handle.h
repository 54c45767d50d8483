#pragma once

// TNotificationHandle: a self-pipe that lets any thread wake a thread waiting on a set of
// descriptors. Raise writes one byte; the waiter watches GetFD() and Clear drains every
// pending byte at once. Raise may be called from any thread; Clear and GetFD belong to
// the owning thread. A failing system call ends the process.

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

class TNotificationHandle
{
public:
    // Unless `blocking`, the read end is non-blocking (Clear needs that).
    explicit TNotificationHandle(bool blocking = false);
    ~TNotificationHandle();

    TNotificationHandle(const TNotificationHandle&) = delete;
    TNotificationHandle& operator=(const TNotificationHandle&) = delete;

    void Raise();
    void Clear();
    // The read end, for registration with a poller.
    int GetFD() const;

private:
    int PipeFDs_[2] = {-1, -1};
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
