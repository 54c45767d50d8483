/*
 * Asks the processor what it supports through cpuid, with each feature query reduced to testing
 * one bit of one output register. The AVX family also depends on the operating system, so HaveFMA
 * and HaveAVX2 go through HaveAVX first.
 */
#include "cpu_id.h"

#include <cstdint>
#include <cstring>

namespace {
bool Bit(unsigned int leaf, unsigned int reg, unsigned int bit) noexcept
{
    unsigned int regs[4];
    NX86::CpuId(leaf, regs);
    return (regs[reg] >> bit) & 1;
}

// Indexes into regs; they must match the order in which CpuId stores its outputs.
enum : unsigned int
{
    EAX = 0,
    EBX = 1,
    ECX = 2,
    EDX = 3,
};

// ECX = 0 selects XCR0, returned in EDX:EAX. Faults unless HaveOSXSAVE() holds, so that has to be
// tested first.
uint64_t ReadXCR0() noexcept
{
    uint32_t lo;
    uint32_t hi;
    __asm__ __volatile__("xgetbv"
                         : "=a"(lo), "=d"(hi)
                         : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}
}

// ECX is not set here, so a leaf with subleaves, such as 7, needs the other overload.
bool NX86::CpuId(unsigned int leaf, unsigned int* regs) noexcept
{
    __asm__ __volatile__("cpuid"
                         : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3])
                         : "0"(leaf));
    return true;
}

bool NX86::CpuId(unsigned int leaf, unsigned int subleaf, unsigned int* regs) noexcept
{
    __asm__ __volatile__("cpuid"
                         : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3])
                         : "0"(leaf), "2"(subleaf));
    return true;
}

bool NX86::HaveRDTSCP() noexcept
{
    return Bit(0x80000001, EDX, 27);
}

bool NX86::HavePCLMUL() noexcept
{
    return Bit(1, ECX, 1);
}

bool NX86::HaveSSE42() noexcept
{
    return Bit(1, ECX, 20);
}

bool NX86::HaveAES() noexcept
{
    return Bit(1, ECX, 25);
}

bool NX86::HaveOSXSAVE() noexcept
{
    return Bit(1, ECX, 27);
}

bool NX86::HaveAVX() noexcept
{
    // xgetbv exists only when the system enabled XSAVE.
    return HaveOSXSAVE() && (ReadXCR0() & 6) == 6 && Bit(1, ECX, 28);
}

bool NX86::HaveFMA() noexcept
{
    return HaveAVX() && Bit(1, ECX, 12);
}

bool NX86::HaveAVX2() noexcept
{
    if (!HaveAVX()) {
        return false;
    }
    unsigned int regs[4];
    CpuId(7, 0, regs);
    return (regs[EBX] >> 5) & 1;
}

// Each leaf yields 16 bytes, filling words 0-3, 4-7 and 8-11. The result points into store and
// lives only as long as it does.
const char* CpuBrand(unsigned int* store) noexcept
{
    memset(store, 0, 12 * sizeof(*store));
    NX86::CpuId(0x80000002, store);
    NX86::CpuId(0x80000003, store + 4);
    NX86::CpuId(0x80000004, store + 8);
    return reinterpret_cast<const char*>(store);
}
