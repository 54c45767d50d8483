#pragma once

// Stack traces of the calling thread: capture the return addresses and print them,
// one line per frame: demangled symbol name, "+", the decimal offset into the symbol,
// " (0x", the address in upper-case hexadecimal, ")". An address without symbol
// information prints as "??+0 (0x...)".
//
// Capturing allocates nothing. All functions work on the calling thread's stack and
// caller storage and may run on several threads at once.

#include <util/generic/fwd.h>
#include <util/generic/string.h>

#include <cstddef>

// Fills data with the calling thread's return addresses, innermost first, and returns
// how many are valid: at most size - 1.
size_t BackTrace(void** data, size_t size) noexcept;

struct TSymbolLookup
{
    const char* SymbolName; // demangled name in the caller's buffer, or "??"
    void* SymbolStart; // start of the symbol, or the looked-up address itself
};

TSymbolLookup ResolveSymbol(void* address, char* buf, size_t len);

// Writes one line per frame.
void FormatBackTrace(IOutputStream* out, void* const* frames, size_t count);
// Captures the current stack (up to 300 entries) and prints it through FormatBackTraceFn.
void FormatBackTrace(IOutputStream* out);
// FormatBackTrace to standard error.
void PrintBackTrace();

using TFormatBackTraceFn = void (*)(IOutputStream*, void* const* frames, size_t count);

// The formatter every printing path calls; initially the three-argument FormatBackTrace.
extern TFormatBackTraceFn FormatBackTraceFn;

class TBackTrace
{
public:
    static constexpr size_t CAPACITY = 300;

    TBackTrace() noexcept;

    // Count = BackTrace(Frames, 300): at most 299 frames.
    void Capture() noexcept;

    void PrintTo(IOutputStream& out) const;
    TString PrintToString() const;

    size_t size() const noexcept
    {
        return Count;
    }

    const void* const* data() const noexcept
    {
        return Frames;
    }

private:
    void* Frames[CAPACITY];
    size_t Count;
};
