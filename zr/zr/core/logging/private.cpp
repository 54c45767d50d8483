/*
 * Provides the logging code's own logger and a way to standard error that goes past the stream
 * classes.
 */
#include "private.h"

#include <cerrno>
#include <unistd.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

const TLogger& GetSystemLogger()
{
    // A local static is initialized once, even when several threads make the first call together.
    static const TLogger logger(SystemLoggingCategoryName);
    return logger;
}

void WriteToStderrRaw(TStringBuf text) noexcept
{
    for (;;) {
        auto result = ::write(2, text.data(), text.size());
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
