/*
 * Compresses and decodes FastLZ blocks at two levels. Compress picks a level by size and hands
 * over to CompressLevel, which checks its arguments and runs CompressImpl; that finds matches
 * through a hash table and emits instructions with PutLiterals and PutMatch1 or PutMatch2.
 * Decompress reads the level from the first byte and runs the matching DecompressImpl. The writers
 * do not check the output's room, so the caller must supply it, while the decoder checks each
 * instruction against both buffers. Encoder limits and decoder arithmetic mirror each other and
 * have to change together.
 */
#include "fastlz_block.h"

#include <cstdint>
#include <cstring>

namespace {
constexpr int HashLog = 13;
// A run is stored as its length minus 1 in 5 bits, so 32 is stored as 31.
constexpr uint32_t MaxLiteralRun = 32;
constexpr size_t MinMatch = 3;
// 9 bytes from the control code 7 plus at most 255 from the single length byte.
constexpr size_t MaxLevel1Match = 264;
// The distance minus 1 has 13 bits, 5 in the control byte and 8 in the next, hence 1 to 8192.
constexpr size_t MaxLevel1Distance = 8192;
constexpr size_t MaxNearDistance = 8191; // level 2: 8192 is the far escape
constexpr size_t FarBase = 8192;
constexpr size_t MaxFarDistance = FarBase + 65535;
// A far match costs 4 bytes before its length bytes: shorter ones would not pay.
constexpr size_t MinFarMatch = 5;

// Reads 3 bytes, so the caller must have that many left. Keeping the top 13 bits of the product
// makes the result a valid index into the 8192-entry table; different prefixes can share a slot.
inline uint32_t Hash(const uint8_t* p) noexcept
{
    const uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
    return (v * 2654435761U) >> (32 - HashLog);
}

// Writes nothing for a count of 0. 70 literals become runs of 32, 32 and 6 behind control bytes
// 31, 31 and 5, 73 bytes in all. Returns the new end of the output.
uint8_t* PutLiterals(uint8_t* op, const uint8_t* src, size_t count) noexcept
{
    while (count) {
        const size_t run = count < MaxLiteralRun ? count : MaxLiteralRun;
        *op++ = uint8_t(run - 1);
        memcpy(op, src, run);
        op += run;
        src += run;
        count -= run;
    }
    return op;
}

// Level 1: lengths up to 264 per instruction; a longer match becomes several at the
// same distance, none shorter than 3 bytes.
uint8_t* PutMatch1(uint8_t* op, size_t len, size_t distance) noexcept
{
    const size_t d = distance - 1;
    while (len) {
        size_t chunk = len > MaxLevel1Match ? MaxLevel1Match : len;
        // A rest of 1 or 2 bytes has no match code: 2 would give code 0, which reads as a literal
        // run, and 1 would wrap. A match of 266 is therefore split into 263 and 3, not 264 and 2.
        if (len - chunk && len - chunk < MinMatch) {
            chunk = len - MinMatch;
        }
        const size_t code = chunk - 2;
        if (code < 7) {
            *op++ = uint8_t((code << 5) + (d >> 8));
        } else {
            *op++ = uint8_t((7 << 5) + (d >> 8));
            *op++ = uint8_t(code - 7);
        }
        *op++ = uint8_t(d & 255);
        len -= chunk;
    }
    return op;
}

// One instruction holds a match of any length. For 268 bytes the code is 266; less 7 that leaves
// 259, written as 255 and 4. The chain must end in a byte below 255, so a match of 264 writes 255
// and then 0.
uint8_t* PutMatch2(uint8_t* op, size_t len, size_t distance) noexcept
{
    const bool far = distance > MaxNearDistance;
    const size_t d = far ? 8191 : distance - 1; // the escape code for far matches
    size_t code = len - 2;
    if (code < 7) {
        *op++ = uint8_t((code << 5) + (d >> 8));
    } else {
        *op++ = uint8_t((7 << 5) + (d >> 8));
        for (code -= 7; code >= 255; code -= 255) {
            *op++ = 255;
        }
        *op++ = uint8_t(code);
    }
    *op++ = uint8_t(d & 255);
    if (far) {
        const size_t fd = distance - FarBase;
        *op++ = uint8_t(fd >> 8);
        *op++ = uint8_t(fd & 255);
    }
    return op;
}

// Greedy matching over a hash of 3-byte prefixes. The output is at most the input
// plus one byte per 32 literals: every match instruction is shorter than its match.
int CompressImpl(int level, const uint8_t* src, size_t n, uint8_t* out) noexcept
{
    // A zero entry means either an empty slot or position 0. Both are handled alike: ref >= ip
    // rejects position 0 matching itself, and memcmp decides the rest.
    uint32_t table[1u << HashLog] = {};
    const size_t maxDistance = level == 1 ? MaxLevel1Distance : MaxFarDistance;
    uint8_t* op = out;
    size_t anchor = 0;
    size_t ip = 0;
    while (ip + MinMatch <= n) {
        const uint32_t h = Hash(src + ip);
        const size_t ref = table[h];
        table[h] = uint32_t(ip);
        const size_t distance = ip - ref;
        if (ref >= ip || distance > maxDistance || memcmp(src + ref, src + ip, MinMatch) != 0) {
            ++ip;
            continue;
        }
        size_t len = MinMatch;
        // The match may run past ip into its own bytes, which is how a long run becomes one
        // literal and a match at distance 1. It relies on the decoder copying forward byte by
        // byte.
        while (ip + len < n && src[ref + len] == src[ip + len]) {
            ++len;
        }
        if (level == 2 && distance > MaxNearDistance && len < MinFarMatch) {
            ++ip;
            continue;
        }
        op = PutLiterals(op, src + anchor, ip - anchor);
        op = level == 1 ? PutMatch1(op, len, distance) : PutMatch2(op, len, distance);
        ip += len;
        anchor = ip;
        // Positions inside the match are not hashed, except the last two, which keep
        // the table fresh for what follows.
        for (size_t p = ip - 2; p < ip && p + MinMatch <= n; ++p) {
            // ip is at least 3 after a match, so ip - 2 cannot wrap; the bound on p keeps Hash
            // inside the input.
            table[Hash(src + p)] = uint32_t(p);
        }
    }
    op = PutLiterals(op, src + anchor, n - anchor);
    // The first instruction is a literal run (no match can start at 0); its top bits
    // carry the level.
    out[0] |= uint8_t((level - 1) << 5);
    return int(op - out);
}

// Returns the decoded size or 0. Each instruction yields at least one byte, so 0 cannot be
// confused with a successful result. Needs at least one input byte, which Decompress ensures.
template <int Level>
int DecompressImpl(const uint8_t* ip, const uint8_t* const ipEnd, uint8_t* const out, uint8_t* const opEnd) noexcept
{
    uint8_t* op = out;
    // Masking removes the level tag, so the first instruction is read as a literal run whatever
    // the tag was.
    uint32_t ctrl = *ip++ & 31;
    while (true) {
        if (ctrl >= 32) {
            size_t len = (ctrl >> 5) - 1;
            const size_t ofs = size_t(ctrl & 31) << 8;
            if (len == 6) {
                if constexpr (Level == 1) {
                    if (ip >= ipEnd) {
                        return 0;
                    }
                    len += *ip++;
                } else {
                    uint8_t code;
                    do {
                        if (ip >= ipEnd) {
                            return 0;
                        }
                        code = *ip++;
                        len += code;
                        // Checked at each step, so a long chain of 255s stops as soon as it
                        // exceeds the room left. The 3 bytes added later are still missing here,
                        // hence the second check below.
                        if (len > size_t(opEnd - op)) {
                            return 0;
                        }
                    } while (code == 255);
                }
            }
            if (ip >= ipEnd) {
                return 0;
            }
            const uint8_t code = *ip++;
            size_t distance = ofs + code + 1;
            if constexpr (Level == 2) {
                if (code == 255 && ofs == (31u << 8)) {
                    if (ipEnd - ip < 2) {
                        return 0;
                    }
                    distance = (size_t(ip[0]) << 8) + ip[1] + FarBase;
                    ip += 2;
                }
            }
            // Codes 1 to 6 arrive as 0 to 5 and give 3 to 8 bytes; code 7 arrives as 6 plus its
            // length bytes, so 0xE0 with 250 gives 6 + 250 + 3 = 259.
            len += 3;
            if (len > size_t(opEnd - op) || distance > size_t(op - out)) {
                return 0;
            }
            // Overlapping copies repeat the bytes just written, byte by byte.
            const uint8_t* ref = op - distance;
            for (size_t i = 0; i < len; ++i) {
                op[i] = ref[i];
            }
            op += len;
        } else {
            const size_t run = ctrl + 1;
            if (run > size_t(ipEnd - ip) || run > size_t(opEnd - op)) {
                return 0;
            }
            memcpy(op, ip, run);
            ip += run;
            op += run;
        }
        // The only successful exit: input that ends inside an instruction has already returned 0.
        if (ip >= ipEnd) {
            break;
        }
        ctrl = *ip++;
    }
    return int(op - out);
}
}

int NBlockCodecs::NFastLZ::Compress(const void* input, int length, void* output)
{
    // 65535 bytes go to level 1 and 65536 to level 2. Zero and negative lengths are left for
    // CompressLevel to refuse.
    return CompressLevel(length < 65536 ? 1 : 2, input, length, output);
}

int NBlockCodecs::NFastLZ::CompressLevel(int level, const void* input, int length, void* output)
{
    if ((level != 1 && level != 2) || length <= 0) {
        return 0;
    }
    return CompressImpl(level, static_cast<const uint8_t*>(input), size_t(length), static_cast<uint8_t*>(output));
}

int NBlockCodecs::NFastLZ::Decompress(const void* input, int length, void* output, int maxout)
{
    if (length <= 0 || maxout < 0) {
        return 0;
    }
    const uint8_t* ip = static_cast<const uint8_t*>(input);
    uint8_t* op = static_cast<uint8_t*>(output);
    // Tags 0 and 1 are levels 1 and 2; a first byte of 0x40 would be level 3 and returns 0.
    switch ((ip[0] >> 5) + 1) {
        case 1:
            return DecompressImpl<1>(ip, ip + length, op, op + maxout);
        case 2:
            return DecompressImpl<2>(ip, ip + length, op, op + maxout);
        default:
            return 0;
    }
}
