/*
 * Builds reading, skipping, copying to an output and delimiter search on the single primitive that
 * lends a chunk. A read or skip takes one chunk and may therefore cover less than was asked.
 */
#include "zerocopy.h"

#include <util/stream/output.h>

#include <cstring>

IZeroCopyInput::~IZeroCopyInput() = default;

size_t IZeroCopyInput::DoRead(void* buf, size_t len)
{
    const void* ptr;
    const size_t n = DoNext(&ptr, len);
    if (n) {
        memcpy(buf, ptr, n);
    }
    return n;
}

size_t IZeroCopyInput::DoSkip(size_t len)
{
    const void* ptr;
    return DoNext(&ptr, len);
}

uint64_t IZeroCopyInput::DoReadAll(IOutputStream& out)
{
    uint64_t total = 0;
    const void* ptr;
    while (const size_t n = Next(&ptr)) {
        out.Write(ptr, n);
        total += n;
    }
    return total;
}

IZeroCopyInputFastReadTo::~IZeroCopyInputFastReadTo() = default;

size_t IZeroCopyInputFastReadTo::DoReadTo(TString& st, char ch)
{
    const char* ptr;
    size_t n = Next(&ptr);
    if (!n) {
        return 0;
    }
    // Cleared only once a chunk has arrived, so at the end of input the caller's string keeps its
    // content.
    st.clear();
    size_t total = 0;
    do {
        const char* found = static_cast<const char*>(memchr(ptr, ch, n));
        if (found) {
            const size_t i = static_cast<size_t>(found - ptr);
            if (i) {
                st.append(ptr, i);
            }
            // For "ab\ncd", n is 5 and i is 2: the last 2 bytes become unread again and the
            // delimiter stays consumed.
            Undo(n - i - 1);
            total += i + 1;
            return total;
        }
        st.append(ptr, n);
        total += n;
    } while ((n = Next(&ptr)) != 0);
    return total;
}
