/*
 * Answers the SO_REUSEPORT question with a singleton whose constructor performs the probe. A
 * finished constructor is the cache, holding either a yes or the no that ENOPROTOOPT means. Other
 * errors leave the constructor as exceptions, so no object remains and the next call starts over.
 */
#include "reuse_port.h"

#include "sock.h"

#include <util/generic/singleton.h>
#include <util/stream/std.h>
#include <util/system/error.h>

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {
struct TCtx
{
    TCtx()
    {
        TSocketHolder probe(socket(AF_INET, SOCK_STREAM, 0));
        // Copied at once, because later calls may overwrite errno. The holder closes the socket on
        // the throwing paths as well.
        const int socketErr = errno;
        if (probe == -1) {
            kthrow TSystemError(socketErr) << "Cannot create AF_INET socket";
        }
        int value = 0;
        const int ret = GetSockOpt(probe, SOL_SOCKET, SO_REUSEPORT, value);
        const int err = errno;
        if (ret == 0) {
            ReusePortAvailable = true;
        } else if (err == ENOPROTOOPT) {
            ReusePortAvailable = false;
        } else {
            kthrow TSystemError(err) << "Unexpected error in getsockopt";
        }
    }

    bool ReusePortAvailable = false;
};
}

extern "C" bool IsReusePortAvailable() noexcept
{
    try {
        return Singleton<TCtx>()->ReusePortAvailable;
    } catch (...) {
        // A C caller can not receive the exception: "not available" is the safe answer.
        try {
            StdDbgStream() << "IsReusePortAvailable: " << CurrentExceptionMessage() << Endl;
        } catch (...) {
        }
        return false;
    }
}
