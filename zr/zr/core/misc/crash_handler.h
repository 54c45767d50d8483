#pragma once

// The crash signal handler: turns a fatal signal into a report on standard error (time,
// program counter, signal, stack), then shuts the log manager down under a five-second
// alarm and returns to the signal registry's dispatcher, whose next callback normally
// ends the process. Everything is written with raw writes from fixed buffers; no lock is
// taken. The registry lets only the first crashing thread in.

#include <util/generic/strbuf.h>

#include <csignal>
#include <cstddef>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

// The registry callback that writes the crash report; `context` is the interrupted
// ucontext_t.
void CrashSignalHandler(int signal, siginfo_t* info, void* context);

namespace NDetail {

// "SIGSEGV (Segmentation violation)" and the like; null for a signal without a text.
const char* GetSignalName(int signal);
// "SEGV_MAPERR (Address not mapped to object.)" and the like; null when unknown.
const char* GetSignalCodeName(int signal, int code);

// The instruction the signal interrupted; null when the context does not tell.
void* GetPC(void* context);

// "*** Aborted at <t> (Unix time); Try \"date -d @<t>\" if you are using GNU date ***\n"
void DumpTimeInfo();
// "*** <signal> (@0x<addr>) received by PID <pid> (FID 0x.. TID 0x..) from PID <pid> code <code> ***\n"
void DumpSignalInfo(siginfo_t* info);

// One write(2) call on descriptor 2; a failed or short write is not repeated.
void WriteToStderr(const char* buffer, size_t length);
void WriteToStderr(TStringBuf buffer);

// The SIGALRM handler that cuts a hung crash path short: exits with status 1.
void CrashTimeoutHandler(int signal);

} // namespace NDetail

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
