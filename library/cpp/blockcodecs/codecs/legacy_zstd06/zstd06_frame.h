#pragma once

// The zstd 0.6 frame format under the 0.6 library interface, prefixed "Legacy06_".
//
// Decoding goes through Debian's libzstd, which reads 0.6 frames with its legacy
// decoders; only a frame with the 0.6 magic number (0xFD2FB526) is accepted, and it
// must fill the input exactly. No maintained encoder of the format exists, so frames
// are written here, in the 0.6 layout:
//
//   magic        4 bytes, 0xFD2FB526 little-endian
//   descriptor   1 byte: window log - 12 in bits 0-3, content-size field id in bits 6-7
//   content size 0, 1, 2 (value - 256) or 8 bytes, little-endian
//   blocks       3-byte header (type in the top 2 bits of the first byte, then a 19-bit
//                big-endian size), then the block's bytes; an end block (type 3) closes
//
// Blocks hold at most 128 KiB. Runs of one byte value (32 bytes and longer) become
// compressed blocks of run-length literals and no sequences; everything else is stored
// as raw blocks. So runs shrink to a few bytes and other data grows by 3 bytes per block;
// the level does not change the output. Stateless: safe from any thread.

#include <cstddef>

// An upper bound of the frame size for srcSize bytes: the 0.6 library's bound.
size_t Legacy06_ZSTD_compressBound(size_t srcSize);

// Writes the frame of src into dst; its size, or an error code (see isError) when dst
// is too small.
size_t Legacy06_ZSTD_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int compressionLevel);

// Decodes the 0.6 frame that is the whole of src into dst; the decoded size, or an
// error code.
size_t Legacy06_ZSTD_decompress(void* dst, size_t dstCapacity, const void* src, size_t compressedSize);

unsigned Legacy06_ZSTD_isError(size_t code);

// The text of an error code.
const char* Legacy06_ZSTD_getErrorName(size_t code);

// The highest compression level of the 0.6 interface: 22.
int Legacy06_ZSTD_maxCLevel();
