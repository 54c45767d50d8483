#pragma once

// The one-call interface over the LZMA SDK's encoder and decoder (the SDK's sources come
// from Debian's lzma-dev and are compiled into this library, single-threaded).
//
//   unsigned char props[LZMA_PROPS_SIZE];
//   size_t propsSize = LZMA_PROPS_SIZE;
//   LzmaCompress(dst, &dstLen, src, srcLen, props, &propsSize, 5, 0, -1, -1, -1, -1, -1);
//   LzmaUncompress(out, &outLen, dst, &dstLen, props, LZMA_PROPS_SIZE);
//
// The streams are raw LZMA: no header, no size, no end marker from LzmaCompress. The
// functions keep no state: safe from any number of threads.

#include <cstddef>

#ifndef LZMA_PROPS_SIZE
#define LZMA_PROPS_SIZE 5
#endif

// Encodes srcLen bytes at src into at most *destLen bytes at dest and the properties
// record into outProps (*outPropsSize must be 5). level 0..9; dictSize 0 and -1 for lc,
// lp, pb, fb and numThreads select the level's defaults. On return *destLen is the stream
// length. Returns the SDK's result: 0 (SZ_OK), SZ_ERROR_MEM, SZ_ERROR_PARAM or
// SZ_ERROR_OUTPUT_EOF (the stream does not fit). The dictionary is never larger than
// needed for srcLen bytes (the SDK's reduceSize hint), so small blocks do not set up the
// level's full match finder (64 MiB of dictionary at level 9).
int LzmaCompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t srcLen,
    unsigned char* outProps, size_t* outPropsSize,
    int level, unsigned dictSize, int lc, int lp, int pb, int fb, int numThreads);

// Decodes the stream of *srcLen bytes at src with the given properties into exactly
// *destLen bytes at dest; on return *destLen and *srcLen are the bytes written and read.
// The stream must end where the output does, at its last symbol or at an end marker:
// a stream that holds more than *destLen bytes is SZ_ERROR_DATA, where the SDK's own
// one-call function would return the first *destLen bytes as a success. A stream that
// ends earlier (with an end marker) leaves *destLen smaller. Returns 0 (SZ_OK),
// SZ_ERROR_DATA, SZ_ERROR_MEM, SZ_ERROR_UNSUPPORTED (bad properties) or
// SZ_ERROR_INPUT_EOF (the stream is cut short).
int LzmaUncompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t* srcLen,
    const unsigned char* props, size_t propsSize);
