// Loggers of the process-wide log manager. The constructor lives with the manager rather
// than with the rest of TLogger (library/cpp/zr/logging), so that the framework base
// links without a log manager: only a program that makes such a logger needs one.

#include <library/cpp/zr/logging/logger.h>

namespace NZR::NLogging {

TLogger::TLogger(TStringBuf categoryName)
    : TLogger(GetDefaultLogManager(), categoryName)
{ }

} // namespace NZR::NLogging
