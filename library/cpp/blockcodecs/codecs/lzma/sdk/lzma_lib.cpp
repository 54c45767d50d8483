#include "lzma_lib.h"

extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

#include <cstdlib>


namespace {
void* Alloc(void*, size_t size)
{
    return malloc(size);
}

void Free(void*, void* address)
{
    free(address);
}

ISzAlloc Allocator = {&Alloc, &Free};
}

int LzmaCompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t srcLen,
    unsigned char* outProps, size_t* outPropsSize,
    int level, unsigned dictSize, int lc, int lp, int pb, int fb, int numThreads)
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    props.dictSize = dictSize;
    props.lc = lc;
    props.lp = lp;
    props.pb = pb;
    props.fb = fb;
    props.numThreads = numThreads;
    // The block is all there is to compress: a dictionary (and a match finder) larger than
    // the block would only cost memory and the time to clear it.
    props.reduceSize = srcLen < 0xFFFFFFFFu ? unsigned(srcLen) : 0xFFFFFFFFu;
    return LzmaEncode(dest, destLen, src, srcLen, &props, outProps, outPropsSize, 0, nullptr, &Allocator, &Allocator);
}

int LzmaUncompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t* srcLen,
    const unsigned char* props, size_t propsSize)
{
    ELzmaStatus status;
    const SRes res = LzmaDecode(dest, destLen, src, srcLen, props, unsigned(propsSize), LZMA_FINISH_END, &status, &Allocator);
    if (res == SZ_OK && status == LZMA_STATUS_NOT_FINISHED) {
        return SZ_ERROR_DATA;
    }
    return res;
}
