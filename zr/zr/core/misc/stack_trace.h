#pragma once

// Stack traces for fatal-failure paths: capture the calling thread's return addresses
// with the local unwinder, describe each through the dynamic loader and format one line
// per frame into a fixed buffer:
//   " 1. @       0x4a21f0 <NZR::Foo(int)+20> (/path/to/binary+303600)\n"
// All working storage lives on the caller's stack, the demangler's included: safe inside
// signal handlers and on several threads at once. A capture started while another one
// runs on the same thread returns no frames.

#include <library/cpp/zr/misc/raw_formatter.h>

#include <util/generic/strbuf.h>

namespace NZR {

namespace NLibunwind {

// Fills `frames` with up to `maxFrames` return addresses, innermost first, after
// dropping this routine's own frame and `skipFrames` more; returns how many it stored.
int GetStackTrace(void** frames, int maxFrames, int skipFrames);

} // namespace NLibunwind

namespace NDetail {

// Writes "<symbol+offset> (image+offset)" for `pc` into the buffer; returns the bytes
// written, 0 when the loader knows nothing of `pc`.
int GetSymbolInfo(void* pc, char* buffer, int length);

// Appends "@ <address padded to 14> <symbol info>\n".
void DumpStackFrameInfo(TBaseFormatter* formatter, void* pc);

} // namespace NDetail

// Calls `callback(TStringBuf line)` for every frame, innermost first; lines are numbered
// from 1, right-aligned in two characters.
template <class TCallback>
void FormatStackTrace(void* const* frames, int count, TCallback callback)
{
    TRawFormatter<1024> formatter;
    for (int index = 0; index < count; ++index) {
        formatter.Reset();
        formatter.AppendNumber(index + 1, 10, 2);
        formatter.AppendString(". ");
        NDetail::DumpStackFrameInfo(&formatter, frames[index]);
        callback(formatter.GetBuffer());
    }
}

inline constexpr int MaxStackTraceFrames = 99;

// Captures the caller's stack and formats it; the first line describes the caller.
template <class TCallback>
K_NO_INLINE void DumpStackTrace(TCallback callback)
{
    void* frames[MaxStackTraceFrames];
    int count = NLibunwind::GetStackTrace(frames, MaxStackTraceFrames, 1);
    FormatStackTrace(frames, count, callback);
}

} // namespace NZR
