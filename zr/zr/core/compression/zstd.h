#pragma once

// The Zstd codecs' compressed form: the total uncompressed size (u64, little-endian),
// then one zstd frame at the codec's level, written from 1 MiB pieces of input.
// Stateless functions: calls may run at once on any threads.

#include <library/cpp/zr/memory/blob.h>

#include <snappy-sinksource.h>

#include <cstdint>

namespace NZR::NCompression {

struct TZstdCompressBufferTag
{ };

// The size of the pieces the compressor is fed.
inline constexpr size_t ZstdPieceSize = 1ULL << 20;

// An upper bound of the frame for n input bytes fed in ZstdPieceSize pieces.
uint64_t EstimateOutputSize(uint64_t n);

void ZstdCompress(int level, snappy::Source* source, TBlob* output);
void ZstdDecompress(snappy::Source* source, TBlob* output);

} // namespace NZR::NCompression
