/*
 * Implements copying writes on top of lent space, one block at a time.
 */
#include "zerocopy_output.h"

#include <cstring>

IZeroCopyOutput::~IZeroCopyOutput() = default;

void IZeroCopyOutput::DoWrite(const void* buf, size_t len)
{
    const char* src = static_cast<const char*>(buf);
    while (len) {
        void* ptr = nullptr;
        const size_t bufferSize = DoNext(&ptr);
        K_ASSERT(ptr && bufferSize > 0);
        const size_t k = len < bufferSize ? len : bufferSize;
        memcpy(ptr, src, k);
        // Unfilled space must go back before the next block is lent, or it would remain as output.
        if (k < bufferSize) {
            DoUndo(bufferSize - k);
        }
        src += k;
        len -= k;
    }
}
