#pragma once

// The zstd format of block-compressed log files. A file is a sequence of units, each one
// zstd frame of at most 5,242,880 bytes of text followed by a 32-byte sync tag: a zstd
// skippable frame (magic 0x184D2A50, content size 24) holding a fixed 16-byte marker and
// the tag's own file offset (little-endian i64). Standard zstd decoders read the whole
// file as one stream and skip the tags. A tag is valid when its offset field equals the
// position it lies at; the end of the last valid tag is the end of the intact part.
//
// Stateless apart from the level: safe to use from several threads at once.

#include "compression.h"

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

constexpr int64_t MaxZstdFrameUncompressedLength = 5 * 1024 * 1024;
constexpr size_t ZstdSyncTagLength = 32;

// The level goes to zstd unchecked (negative levels included).
ILogCompressionCodecPtr CreateZstdCompressionCodec(int compressionLevel);

// The file offset of the last valid sync tag lying wholly within `data` (read from the
// file at `offset`), if any.
std::optional<int64_t> FindSyncTag(const char* data, size_t size, int64_t offset);

// The length of the file's intact part: the end of its last valid sync tag, 0 without
// one. Reads the file backwards in windows; changes nothing.
int64_t FindZstdIntactLength(const TFile& file);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
