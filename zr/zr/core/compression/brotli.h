#pragma once

// The Brotli codecs' compressed form: the total uncompressed size (u64, little-endian),
// then one brotli stream at the codec's quality and nothing after it. Decoding refuses a
// stream that is unfinished, that decodes to another size than the stored one, or that
// bytes follow, however the input is cut into ranges. Stateless functions: calls may run
// at once on any threads.

#include <library/cpp/zr/memory/blob.h>

#include <snappy-sinksource.h>

namespace NZR::NCompression {

void BrotliCompress(int level, snappy::Source* source, TBlob* output);
void BrotliDecompress(snappy::Source* source, TBlob* output);

} // namespace NZR::NCompression
