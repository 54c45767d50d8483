#include "printf.h"

#include <util/generic/kexception.h>
#include <util/memory/tempbuf.h>

#include <algorithm>
#include <cstdio>

size_t TryPrintf(void* buf, size_t len, IOutputStream& out, const char* fmt, va_list params)
{
    va_list copy;
    va_copy(copy, params);
    const int r = vsnprintf(static_cast<char*>(buf), len, fmt, copy);
    va_end(copy);
    if (r < 0) {
        return len;
    }
    if (static_cast<size_t>(r) < len) {
        out.Write(buf, static_cast<size_t>(r));
    }
    return static_cast<size_t>(r);
}

size_t Printf(IOutputStream& out, const char* fmt, va_list params)
{
    TTempBuf tmp;
    size_t r = TryPrintf(tmp.Data(), tmp.Size(), out, fmt, params);
    if (r < tmp.Size()) {
        return r;
    }
    // The second buffer exceeds the length the first pass reported, so a text that still
    // does not fit means vsnprintf failed: give up rather than grow without bound.
    tmp = TTempBuf(std::max(2 * tmp.Size(), r + 1));
    r = TryPrintf(tmp.Data(), tmp.Size(), out, fmt, params);
    if (r < tmp.Size()) {
        return r;
    }
    kthrow kexception() << "vsnprintf failed to format " << fmt;
}
