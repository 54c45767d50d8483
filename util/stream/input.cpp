/*
 * Builds the default operations of IInputStream on Read alone, so an implementation has to supply
 * just DoRead. They loop because a read may return less than asked, and they take a count of 0 as
 * the end of input.
 */
#include "input.h"

#include <util/generic/kexception.h>
#include <util/memory/tempbuf.h>
#include <util/stream/output.h>

IInputStream::~IInputStream() = default;

size_t IInputStream::Load(void* buf_in, size_t len)
{
    char* buf = static_cast<char*>(buf_in);
    size_t total = 0;
    while (total < len) {
        const size_t n = Read(buf + total, len - total);
        if (!n) {
            break;
        }
        total += n;
    }
    return total;
}

void IInputStream::LoadOrFail(void* buf, size_t len)
{
    const size_t realLen = Load(buf, len);
    // The bytes that did arrive stay in buf and are gone from the stream when this throws.
    if (K_UNLIKELY(realLen != len)) {
        kthrow kexception() << "Failed to read required number of bytes from stream! Expected: " << len
                            << ", gained: " << realLen << "!";
    }
}

size_t IInputStream::DoSkip(size_t len)
{
    if (len < 128) {
        char scratch[128];
        return Load(scratch, len);
    }
    TTempBuf tmp;
    size_t total = 0;
    while (len) {
        const size_t chunk = len < tmp.Size() ? len : tmp.Size();
        const size_t n = Read(tmp.Data(), chunk);
        if (!n) {
            break;
        }
        total += n;
        len -= n;
    }
    return total;
}

size_t IInputStream::DoReadTo(TString& st, char ch)
{
    char c;
    // Reading the first byte before clearing st keeps the old content when the input is already at
    // its end.
    if (!Read(&c, 1)) {
        return 0;
    }
    st.clear();
    size_t count = 0;
    do {
        // Counted before the comparison, so the delimiter is included: "pqr" read up to 'q'
        // returns 2 and stores "p".
        ++count;
        if (c == ch) {
            break;
        }
        st.append(c);
    } while (Read(&c, 1));
    return count;
}

uint64_t IInputStream::DoReadAll(IOutputStream& out)
{
    TTempBuf tmp;
    uint64_t total = 0;
    while (const size_t n = Read(tmp.Data(), tmp.Size())) {
        out.Write(tmp.Data(), n);
        total += n;
    }
    return total;
}
