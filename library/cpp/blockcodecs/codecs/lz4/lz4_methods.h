#pragma once

// LZ4 block compressors with a choice of hash-table size. A distribution's LZ4 library
// is built with one table size; the block codecs offer one compressor per size, from
// 2^10 to 2^20 bytes, so this unit carries its own greedy LZ4 block compressor
// parameterised by the size. Its output is a standard LZ4 block: any LZ4 block decoder
// (LZ4_decompress_safe) reads it. A bigger table finds more matches at the price of
// memory (the table lives on the stack up to 16 KiB, on the heap beyond) and of
// clearing it for every block.
//
//   const TLz4Methods* m = LZ4Methods(14);
//   int n = m->LZ4CompressLimited(src, dst, srcSize, LZ4_compressBound(srcSize));
//
// Stateless: every call uses its own table, so any number of threads may compress at
// once.

namespace NBlockCodecs {
struct TLz4Methods
{
    // The parameters of LZ4_compress_default: the block of srcSize bytes at src is
    // written to dst, which has room for dstCapacity bytes. Returns the block's
    // length, or 0 when it does not fit dstCapacity or srcSize is negative or above
    // LZ4_MAX_INPUT_SIZE. An empty input gives the one-byte empty block.
    int (*LZ4CompressLimited)(const char* src, char* dst, int srcSize, int dstCapacity);
};

// The compressor whose hash table holds 2^memory bytes, for memory in 10..20;
// null for every other value.
const TLz4Methods* LZ4Methods(int memory) noexcept;
}
