/*
 * Wraps the C library's standard output and error as streams and picks the debug stream. Both
 * wrappers live in one object, so first use of either creates both; a stored pointer keeps the
 * debug choice for later calls.
 */
#include "std.h"

#include <util/generic/singleton.h>
#include <util/stream/null.h>
#include <util/system/error.h>

#include <cstdio>
#include <cstdlib>

namespace {
class TStdIOStream : public IOutputStream
{
public:
    explicit TStdIOStream(FILE* f) noexcept
        : F_(f)
    {
    }

private:
    void DoWrite(const void* buf, size_t len) override
    {
        // fwrite may only fill the FILE's buffer, so a device error can surface later, in DoFlush.
        if (fwrite(buf, 1, len, F_) != len) {
            kthrow TSystemError() << "write failed";
        }
    }

    void DoFlush() override
    {
        if (fflush(F_) != 0) {
            kthrow TSystemError() << "fflush failed";
        }
    }

    FILE* F_;
};

struct TStdOutputs
{
    TStdIOStream Out{stdout};
    TStdIOStream Err{stderr};
};

struct TDbgSelector
{
    IOutputStream* Out = getenv("DBGOUT") ? &NPrivate::StdErrStream() : static_cast<IOutputStream*>(&NPrivate::StdNullStream());
};
}

IOutputStream& NPrivate::StdOutStream() noexcept
{
    return SingletonWithPriority<TStdOutputs, 4>()->Out;
}

IOutputStream& NPrivate::StdErrStream() noexcept
{
    return SingletonWithPriority<TStdOutputs, 4>()->Err;
}

IOutputStream& StdDbgStream() noexcept
{
    return *SingletonWithPriority<TDbgSelector, 8>()->Out;
}
