#pragma once

// printf-style formatting onto any output stream.
//
//   Printf(out, fmt, args);   // with a va_list; returns the number of bytes written
//
// Texts up to 65,535 bytes are formatted once into a pooled temporary buffer, longer
// ones a second time into a buffer sized from the first pass. A format the C library
// cannot render (an encoding error) throws kexception instead of growing the buffer.
// Stream errors pass through. Uses only the caller's stream and per-thread buffers.

#include <util/stream/output.h>

#include <cstdarg>
#include <cstddef>

size_t Printf(IOutputStream& out, const char* fmt, va_list params);

// One attempt in buf of len bytes, with a copy of params: writes the text to out when it
// fits and returns its full length; a failed vsnprintf counts as not fitting (returns len).
size_t TryPrintf(void* buf, size_t len, IOutputStream& out, const char* fmt, va_list params);
