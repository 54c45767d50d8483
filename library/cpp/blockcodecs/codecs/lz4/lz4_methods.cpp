#include "lz4_methods.h"

#include <cstdint>
#include <cstring>
#include <memory>

// The LZ4 block format, as written here:
//
//   sequence := token [literal length bytes] literals offset [match length bytes]
//   token    := high nibble: literal count (15 = more in the following bytes),
//               low nibble: match length - 4 (15 = more in the following bytes)
//   lengths beyond 15 continue in bytes of 255 ended by a byte below 255
//   offset   := 2 bytes little-endian, the distance back to the match, 1..65535
//
// The last sequence holds literals only (no offset). The format's end-of-block rules:
// the last 5 bytes are literals, and the last match starts at least 12 bytes before the
// end; blocks under 13 bytes are all literals.

namespace {
constexpr int MinMatch = 4;
constexpr int LastLiterals = 5;
constexpr int MatchFindLimit = 12;
constexpr uint32_t MaxDistance = 65535;
constexpr int MaxInputSize = 0x7E000000; // LZ4_MAX_INPUT_SIZE
// After 2^SkipStrength failed probes in a row the search steps 2 bytes, then 3...:
// incompressible data is crossed quickly.
constexpr int SkipStrength = 6;

inline uint32_t Read32(const uint8_t* p) noexcept
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

template <int HashLog>
inline uint32_t Hash(const uint8_t* p) noexcept
{
    return (Read32(p) * 2654435761U) >> (32 - HashLog);
}

// The length of the common run of src + a and src + b (a > b), ending before limit;
// eight bytes at a time.
inline size_t Count(const uint8_t* src, size_t a, size_t b, size_t limit) noexcept
{
    size_t len = 0;
    while (a + len + 8 <= limit) {
        uint64_t x;
        uint64_t y;
        memcpy(&x, src + a + len, 8);
        memcpy(&y, src + b + len, 8);
        if (const uint64_t diff = x ^ y) {
            return len + (__builtin_ctzll(diff) >> 3); // little-endian: the first byte that differs
        }
        len += 8;
    }
    while (a + len < limit && src[a + len] == src[b + len]) {
        ++len;
    }
    return len;
}

// Appends a length continuation (the part beyond the nibble's 15).
inline uint8_t* PutLength(uint8_t* op, size_t len) noexcept
{
    for (; len >= 255; len -= 255) {
        *op++ = 255;
    }
    *op++ = uint8_t(len);
    return op;
}

// Greedy LZ4 over a table of 2^(Memory - 2) positions (4 bytes each).
template <int Memory>
int CompressBlock(const char* source, char* dest, int srcSize, int dstCapacity)
{
    constexpr int HashLog = Memory - 2;
    constexpr size_t TableSize = size_t(1) << HashLog;
    if (srcSize < 0 || srcSize > MaxInputSize || dstCapacity < 0) {
        return 0;
    }

    std::unique_ptr<uint32_t[]> heapTable;
    uint32_t stackTable[Memory <= 14 ? TableSize : 1];
    uint32_t* table = stackTable;
    if constexpr (Memory > 14) {
        heapTable = std::make_unique_for_overwrite<uint32_t[]>(TableSize);
        table = heapTable.get();
    }
    // Positions are validated against the current one before use, but a cleared
    // table keeps the output a function of the input alone.
    memset(table, 0, TableSize * sizeof(uint32_t));

    const uint8_t* const src = reinterpret_cast<const uint8_t*>(source);
    const size_t n = size_t(srcSize);
    uint8_t* op = reinterpret_cast<uint8_t*>(dest);
    uint8_t* const oend = op + dstCapacity;
    size_t anchor = 0;

    if (n >= size_t(MatchFindLimit + 1)) {
        const size_t mflimit = n - MatchFindLimit; // last position a match may start at
        const size_t matchlimit = n - LastLiterals; // matches end before this
        size_t ip = 1;
        table[Hash<HashLog>(src)] = 0;
        while (true) {
            // Find the next match.
            size_t ref = 0;
            unsigned probes = 1u << SkipStrength;
            bool found = false;
            while (ip <= mflimit) {
                const uint32_t h = Hash<HashLog>(src + ip);
                ref = table[h];
                table[h] = uint32_t(ip);
                if (ref < ip && ip - ref <= MaxDistance && Read32(src + ref) == Read32(src + ip)) {
                    found = true;
                    break;
                }
                ip += probes++ >> SkipStrength;
            }
            if (!found) {
                break;
            }
            // Extend it backwards over the pending literals.
            while (ip > anchor && ref > 0 && src[ip - 1] == src[ref - 1]) {
                --ip;
                --ref;
            }

            // The literals before it; a sequence needs at most 2 + 1 + 1 bytes
            // besides its literals and length bytes, the last literals 1 + 5.
            const size_t litLen = ip - anchor;
            if (size_t(oend - op) < litLen + litLen / 255 + 2 + 1 + 1 + 1 + LastLiterals) {
                return 0;
            }
            uint8_t* token = op++;
            if (litLen >= 15) {
                *token = 15 << 4;
                op = PutLength(op, litLen - 15);
            } else {
                *token = uint8_t(litLen << 4);
            }
            memcpy(op, src + anchor, litLen);
            op += litLen;

            // Matches that follow one another directly share no literals.
            while (true) {
                const uint16_t offset = uint16_t(ip - ref);
                memcpy(op, &offset, 2); // little-endian host
                op += 2;

                const size_t len = MinMatch + Count(src, ip + MinMatch, ref + MinMatch, matchlimit);
                ip += len;
                const size_t extra = len - MinMatch;
                if (size_t(oend - op) < extra / 255 + 1 + 1 + LastLiterals) {
                    return 0;
                }
                if (extra >= 15) {
                    *token += 15;
                    op = PutLength(op, extra - 15);
                } else {
                    *token += uint8_t(extra);
                }
                anchor = ip;
                if (ip > mflimit) {
                    break;
                }
                table[Hash<HashLog>(src + ip - 2)] = uint32_t(ip - 2);
                const uint32_t h = Hash<HashLog>(src + ip);
                ref = table[h];
                table[h] = uint32_t(ip);
                if (!(ref < ip && ip - ref <= MaxDistance && Read32(src + ref) == Read32(src + ip))) {
                    break;
                }
                if (size_t(oend - op) < 1 + 2 + 1 + 1 + LastLiterals) {
                    return 0;
                }
                token = op++;
                *token = 0;
            }
            if (ip > mflimit) {
                break;
            }
            ++ip;
        }
    }

    // The last literals.
    const size_t lastRun = n - anchor;
    if (size_t(oend - op) < 1 + lastRun + (lastRun >= 15 ? (lastRun - 15) / 255 + 1 : 0)) {
        return 0;
    }
    if (lastRun >= 15) {
        *op++ = 15 << 4;
        op = PutLength(op, lastRun - 15);
    } else {
        *op++ = uint8_t(lastRun << 4);
    }
    if (lastRun) {
        memcpy(op, src + anchor, lastRun);
        op += lastRun;
    }
    return int(op - reinterpret_cast<uint8_t*>(dest));
}

template <int Memory>
constexpr NBlockCodecs::TLz4Methods Methods = {&CompressBlock<Memory>};

constexpr const NBlockCodecs::TLz4Methods* Table[] = {
    &Methods<10>,
    &Methods<11>,
    &Methods<12>,
    &Methods<13>,
    &Methods<14>,
    &Methods<15>,
    &Methods<16>,
    &Methods<17>,
    &Methods<18>,
    &Methods<19>,
    &Methods<20>,
};
}

const NBlockCodecs::TLz4Methods* NBlockCodecs::LZ4Methods(int memory) noexcept
{
    if (memory < 10 || memory > 20) {
        return nullptr;
    }
    return Table[memory - 10];
}
