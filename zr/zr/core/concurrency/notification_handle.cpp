/*
 * Carries wake-ups as bytes in a pipe, so a signal raised before anyone waits stays readable until
 * it is cleared. The pipe's contents are the only signalling state, and reads and writes go
 * through HandleEintr so that an interrupted call is repeated.
 */
#include "notification_handle.h"

#include <library/cpp/zr/misc/assert.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace NZR::NConcurrency {

////////////////////////////////////////////////////////////////////////////////

namespace {

template <class TFunction, class... TArgs>
auto HandleEintr(TFunction function, TArgs... args)
{
    while (true) {
        auto result = function(args...);
        // Other errors are returned with errno intact, which Clear needs to recognise EAGAIN.
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TNotificationHandle::TNotificationHandle(bool blocking)
{
    ZR_VERIFY(HandleEintr(pipe, PipeFDs_) == 0);
    if (!blocking) {
        // Only the read end changes: Clear needs EAGAIN to end its loop, while a write to a full
        // pipe waits for room.
        ZR_VERIFY(fcntl(PipeFDs_[0], F_SETFL, O_NONBLOCK) == 0);
    }
}

TNotificationHandle::~TNotificationHandle()
{
    ZR_VERIFY(HandleEintr(close, PipeFDs_[0]) == 0);
    ZR_VERIFY(HandleEintr(close, PipeFDs_[1]) == 0);
}

void TNotificationHandle::Raise()
{
    char c = 'x';
    ZR_VERIFY(HandleEintr(write, PipeFDs_[1], &c, sizeof(char)) == sizeof(char));
}

void TNotificationHandle::Clear()
{
    char c;
    while (true) {
        auto ret = HandleEintr(read, PipeFDs_[0], &c, sizeof(c));
        // After three raises, three reads return 1 and the fourth fails with EAGAIN, which ends
        // the loop.
        ZR_VERIFY(ret == sizeof(c) || (ret < 0 && errno == EAGAIN));
        if (ret < 0) {
            break;
        }
    }
}

int TNotificationHandle::GetFD() const
{
    return PipeFDs_[0];
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NConcurrency
