#pragma once

// x86-64 processor identification: raw cpuid, instruction-set queries and the brand
// string. Every query executes cpuid anew (nothing is cached); all are thread-safe.
// This unit is built without SSE4.2 so that the start-up processor check may call it
// on any x86-64 processor.

namespace NX86 {
// cpuid with EAX = leaf; regs receives EAX, EBX, ECX, EDX. Always true.
bool CpuId(unsigned int leaf, unsigned int* regs) noexcept;
// cpuid with EAX = leaf and ECX = subleaf.
bool CpuId(unsigned int leaf, unsigned int subleaf, unsigned int* regs) noexcept;

bool HaveRDTSCP() noexcept;
bool HavePCLMUL() noexcept;
bool HaveSSE42() noexcept;
bool HaveAES() noexcept;
bool HaveOSXSAVE() noexcept;
// Also requires that the operating system saves the SSE and AVX state (XCR0 bits 1, 2).
bool HaveAVX() noexcept;
bool HaveFMA() noexcept;
bool HaveAVX2() noexcept;
}

// Fills store (12 words, 48 bytes) with the processor's brand string and returns it.
const char* CpuBrand(unsigned int* store) noexcept;
