#pragma once

// The file writer (type "file"): writes its formatted events into one log file, plain or
// compressed (gzip members, or zstd frames with sync tags, see random_access_gzip.h and
// compression.h), creating the file and its directories as needed. Opening a non-empty
// file appends after the formatter's reopen separator; a compressed file is first cut
// back to its last intact unit, and one that holds no intact unit at all (a file of
// another format, such as an old plain log) is renamed aside to "<name>.<N>" (the first
// free N from 1) and a new file is started. Every opening writes the start event.
//
// The writer never ends the process: a failing file disables it ("Disabled log file"),
// and so does a space check that finds less than the minimum available; a later check
// that finds enough space reopens the file, as does Reload. Its messages go to the
// category "Logging". Driven by one thread (the log manager's logging thread).

#include "log_writer_detail.h"
#include "stream_output.h"

#include <atomic>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

// Opens the file at once; a file that cannot be opened gives a disabled writer and one
// logged error.
IFileLogWriterPtr CreateFileLogWriter(
    std::unique_ptr<ILogFormatter> formatter,
    TString name,
    TFileLogWriterConfigPtr config,
    ILogWriterHost* host);

// Type "file": the node must load as a TFileLogWriterConfig.
ILogWriterFactoryPtr GetFileLogWriterFactory();

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
