#pragma once

// The Bzip2 codecs' compressed form: one plain bzip2 stream at the codec's block size
// (1 to 9); decompression also reads several streams written back to back. Stateless
// functions: calls may run at once on any threads.

#include <library/cpp/zr/memory/blob.h>

#include <snappy-sinksource.h>

namespace NZR::NCompression {

void Bzip2Compress(int level, snappy::Source* source, TBlob* output);
void Bzip2Decompress(snappy::Source* source, TBlob* output);

} // namespace NZR::NCompression
