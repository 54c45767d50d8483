#pragma once

// The Zlib codecs' compressed form: the total uncompressed size (u64, little-endian),
// then one zlib stream at the codec's level. Stateless functions: calls may run at once
// on any threads.

#include <library/cpp/zr/memory/blob.h>

#include <snappy-sinksource.h>

namespace NZR::NCompression {

void ZlibCompress(int level, snappy::Source* source, TBlob* output);
void ZlibDecompress(snappy::Source* source, TBlob* output);

} // namespace NZR::NCompression
