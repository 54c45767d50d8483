/*
 * Resolves the /proc/self/exe link into a string held by a singleton, so callers of GetExecPath
 * share one string by reference.
 */
#include "execpath.h"

#include <util/generic/kexception.h>
#include <util/generic/singleton.h>
#include <util/memory/tempbuf.h>

#include <unistd.h>

namespace {
TString GetExecPathImpl()
{
    TTempBuf buf;
    // readlink does not report truncation, so a completely filled buffer is refused; if the
    // doubled one fills too, the throw below follows.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const ssize_t len = readlink("/proc/self/exe", buf.Data(), buf.Size());
        if (len >= 0 && static_cast<size_t>(len) < buf.Size()) {
            return TString(buf.Data(), static_cast<size_t>(len));
        }
        if (len < 0) {
            break;
        }
        // The path filled the buffer: it may have been cut.
        buf = TTempBuf(buf.Size() * 2);
    }
    kthrow kexception() << "GetExecPathImpl() failed";
}

struct TExecPathsHolder
{
    TString ExecPath = GetExecPathImpl();
};
}

const TString& GetExecPath()
{
    return SingletonWithPriority<TExecPathsHolder, 1>()->ExecPath;
}
