#pragma once

// Names shared by the log manager and its writers, and the logger of the manager's own
// messages.

#include <library/cpp/zr/logging/logger.h>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

// The category of the log manager's and the writers' own messages.
constexpr TStringBuf SystemLoggingCategoryName = "Logging";
// The name of the manager's own standard-error writer.
constexpr TStringBuf StderrSystemWriterName = "stderr";

// The logger of the category "Logging", made on first use. Not to be called while the
// default log manager is being constructed.
const TLogger& GetSystemLogger();

// Writes the text to file descriptor 2 with one write call, repeated while it is
// interrupted; any other outcome is ignored. Allocates nothing.
void WriteToStderrRaw(TStringBuf text) noexcept;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
