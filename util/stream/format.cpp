/*
 * Emits a run of one character as a single write, using a stack array up to 256 bytes and a
 * temporary string beyond.
 */
#include <util/stream/format.h>

#include <cstring>

void NFormatPrivate::WriteChars(IOutputStream& out, char c, size_t n)
{
    if (!n) {
        return;
    }
    char buf[256];
    if (n <= sizeof(buf)) {
        memset(buf, c, n);
        out.Write(buf, n);
    } else {
        out.Write(TString(n, c));
    }
}
