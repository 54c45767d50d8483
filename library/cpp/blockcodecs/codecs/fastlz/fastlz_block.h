#pragma once

// FastLZ blocks: a byte-oriented LZ77 format in two levels, written and read here.
//
// A block is a sequence of instructions; the top 3 bits of the block's first byte hold
// the level minus 1 (the first instruction is always a literal run, whose own top bits
// are 0). An instruction starts with a control byte c:
//
//   c >> 5 == 0          literal run: (c & 31) + 1 bytes follow, copied as they are
//   c >> 5 in 1..6       match of (c >> 5) + 2 bytes
//   c >> 5 == 7          match of 9 + e bytes, e from the following length byte(s)
//
// A match continues with the length byte(s) if any, then a byte b; its distance back
// from the current output position is ((c & 31) << 8) + b + 1.
//   level 1: one length byte (matches of 3..264 bytes), distances 1..8192;
//   level 2: length bytes add up while they are 255 (no length limit), and the near
//            code (c & 31) == 31, b == 255 is an escape: two more bytes d1 d2 follow and
//            the distance is (d1 << 8) + d2 + 8192 (far matches, up to 73727 back).
// The block ends with its last instruction; there is no end marker and no length field.
//
// The functions follow the library interface of the format (sizes as int, 0 on
// failure). Stateless and reentrant.

namespace NBlockCodecs::NFastLZ {
// Compresses length bytes at input into output at level 1 when length is below
// 65536 and at level 2 from 65536 up. The output needs room for
// max(length + length / 20, 66) bytes. Returns the block's length; 0 for an empty
// input or a negative length.
int Compress(const void* input, int length, void* output);

// The same at the given level (1 or 2; other levels return 0).
int CompressLevel(int level, const void* input, int length, void* output);

// Decodes the block of length bytes at input into at most maxout bytes at output.
// Returns the decoded length, or 0 when the block is corrupt, truncated, names an
// unknown level or decodes to more than maxout bytes. Reads nothing outside
// [input, input + length) and writes nothing outside [output, output + maxout).
int Decompress(const void* input, int length, void* output, int maxout);
}
