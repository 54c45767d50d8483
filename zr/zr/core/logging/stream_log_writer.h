#pragma once

// Stream writers and the writer factories. A stream writer writes its formatted events to
// an output stream that it does not own (the stream must outlive the writer); the
// standard-error writer is a stream writer over the process's standard error. The
// factories of types "file" and "stderr" are process-wide and never destroyed.
//
//   auto writer = CreateStderrLogWriter(std::make_unique<TPlainTextLogFormatter>(), "stderr");
//   writer->Write(event);
//   writer->Flush();
//
// A failure of the stream ends the process with status 100 (the base's policy).

#include "log_writer_detail.h"

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

ILogWriterPtr CreateStreamLogWriter(std::unique_ptr<ILogFormatter> formatter, TString name, IOutputStream* stream);
ILogWriterPtr CreateStderrLogWriter(std::unique_ptr<ILogFormatter> formatter, TString name);

// Type "stderr": any map is valid; the node and the host are not used.
ILogWriterFactoryPtr GetStderrLogWriterFactory();

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
