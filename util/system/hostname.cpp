/*
 * Reads the name in the constructor of a singleton, so later calls return a reference to the same
 * string.
 */
#include "hostname.h"

#include <util/generic/singleton.h>
#include <util/memory/tempbuf.h>
#include <util/system/error.h>

#include <unistd.h>

namespace {
struct THostNameHolder
{
    THostNameHolder()
    {
        TTempBuf buf;
        if (gethostname(buf.Data(), buf.Size() - 1) != 0) {
            kthrow TSystemError() << "can not get host name";
        }
        // A truncated name may come back unterminated; this byte was held back for the zero.
        buf.Data()[buf.Size() - 1] = 0;
        HostName = buf.Data();
    }

    TString HostName;
};
}

const TString& HostName()
{
    return Singleton<THostNameHolder>()->HostName;
}
