#pragma once

// The LZMA codecs' compressed form: the SDK's five property bytes (lc/lp/pb, then the
// dictionary size), then a raw LZMA stream ending with the end marker; no size is
// stored. Stateless functions: calls may run at once on any threads.

#include <library/cpp/zr/memory/blob.h>

#include <snappy-sinksource.h>

#include <cstdint>

namespace NZR::NCompression {

// The largest dictionary a stream may ask the decoder to allocate; the encoder never
// asks for more than 64 MiB.
inline constexpr uint64_t MaxLzmaDictionarySize = 256ULL << 20;

void LzmaCompress(int level, snappy::Source* source, TBlob* output);
void LzmaDecompress(snappy::Source* source, TBlob* output);

} // namespace NZR::NCompression
