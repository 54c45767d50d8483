// Fuzz target of TBrotliDecompress: the input as brotli data (one or several streams)
// read through the adaptor with a small buffer and varying read sizes; the read sizes and
// the buffer come from the first two bytes. Reading either ends or raises kexception.
#include "brotli.h"

#include <util/generic/kexception.h>
#include <util/generic/string.h>
#include <util/stream/mem.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const size_t bufferSize = 1 + data[0] % 64 * 16;
    const size_t chunk = 1 + data[1] * 37;
    TMemoryInput source(data + 2, size - 2);
    TBrotliDecompress in(&source, bufferSize);
    TString buf(chunk, '\0');
    size_t total = 0;
    try {
        // Two ends in a row: past an empty stream between others, then the true end.
        for (int zeros = 0; zeros < 2 && total < (64 << 20);) {
            const size_t n = in.Read(buf.begin(), chunk);
            zeros = n ? 0 : zeros + 1;
            total += n;
        }
    } catch (const kexception&) {
    }
    return 0;
}
