#include "sock.h"

#include <util/system/kassert.h>

#include <cerrno>
#include <unistd.h>

void TSocketHolder::Close() noexcept
{
    if (Fd_ == -1) {
        return;
    }
    if (close(Fd_) != 0) {
        // EINTR counts as closed; anything but a bad descriptor is ignored.
        K_VERIFY(errno != EBADF, " must not quietly close bad descriptor: fd=%d", Fd_);
    }
    Fd_ = -1;
}
