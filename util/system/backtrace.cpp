#include "backtrace.h"
#include "exe_symbols.h"

#include <util/stream/output.h>
#include <util/stream/std.h>
#include <util/stream/str.h>
#include <util/system/type_name.h>

#include <cstdint>
#include <cstring>

#include <dlfcn.h>
#include <unwind.h>

namespace {
struct TBackTraceState
{
    void** Data;
    size_t Counter;
    size_t Capacity;
};

_Unwind_Reason_Code BackTraceCallback(_Unwind_Context* ctx, void* arg)
{
    auto* state = static_cast<TBackTraceState*>(arg);
    // The first frame is the caller of _Unwind_Backtrace itself: skipped.
    if (state->Counter) {
        state->Data[state->Counter - 1] = reinterpret_cast<void*>(_Unwind_GetIP(ctx));
    }
    if (state->Counter == state->Capacity) {
        return _URC_END_OF_STACK;
    }
    ++state->Counter;
    return _URC_NO_REASON;
}

// Upper-case hexadecimal digits of v without padding, into buf (at least 16 bytes).
size_t FormatHex(uintptr_t v, char* buf) noexcept
{
    char tmp[2 * sizeof(v)];
    size_t n = 0;
    do {
        tmp[n++] = "0123456789ABCDEF"[v & 0xF];
        v >>= 4;
    } while (v);
    for (size_t i = 0; i < n; ++i) {
        buf[i] = tmp[n - 1 - i];
    }
    return n;
}
}

size_t BackTrace(void** data, size_t size) noexcept
{
    if (size == 0) {
        return 0;
    }
    TBackTraceState state{data, 0, size};
    _Unwind_Backtrace(&BackTraceCallback, &state);
    return state.Counter - 1;
}

namespace {
// A symbol the dynamic loader knows: those the executable and the libraries export.
bool LoaderSymbol(const void* address, NPrivate::TExeSymbol& symbol) noexcept
{
    Dl_info info;
    memset(&info, 0, sizeof(info));
    if (!dladdr(address, &info) || !info.dli_sname) {
        return false;
    }
    symbol.Name = info.dli_sname;
    symbol.Start = info.dli_saddr;
    return true;
}
}

TSymbolLookup ResolveSymbol(void* address, char* buf, size_t len)
{
    TSymbolLookup ret{"??", address};
    // A call to a function that does not return (a failed check) may be the caller's
    // last instruction: its return address then lies one past the caller's end. The
    // loader's exported symbols first, then the executable's own symbol table.
    const uintptr_t raw = reinterpret_cast<uintptr_t>(address);
    const void* before = reinterpret_cast<const void*>(raw - 1);
    NPrivate::TExeSymbol symbol;
    const bool found = LoaderSymbol(address, symbol) || (raw && LoaderSymbol(before, symbol)) ||
        NPrivate::FindExeSymbol(address, symbol) || (raw && NPrivate::FindExeSymbol(before, symbol));
    if (!found) {
        return ret;
    }
    NPrivate::TCppDemangler demangler;
    strfcpy(buf, demangler.Demangle(symbol.Name), len);
    ret.SymbolName = buf;
    ret.SymbolStart = symbol.Start;
    return ret;
}

void FormatBackTrace(IOutputStream* out, void* const* frames, size_t count)
{
    char name[1024];
    for (size_t i = 0; i < count; ++i) {
        const TSymbolLookup r = ResolveSymbol(frames[i], name, sizeof(name));
        char hex[2 * sizeof(uintptr_t)];
        const size_t hexLen = FormatHex(reinterpret_cast<uintptr_t>(frames[i]), hex);
        const int64_t offset = static_cast<int64_t>(reinterpret_cast<intptr_t>(frames[i]) - reinterpret_cast<intptr_t>(r.SymbolStart));
        *out << r.SymbolName << "+" << static_cast<long>(offset) << " (0x" << TStringBuf(hex, hexLen) << ")\n";
    }
}

void FormatBackTrace(IOutputStream* out)
{
    void* array[TBackTrace::CAPACITY];
    const size_t n = BackTrace(array, TBackTrace::CAPACITY);
    FormatBackTraceFn(out, array, n);
}

void PrintBackTrace()
{
    FormatBackTrace(&NPrivate::StdErrStream());
}

TFormatBackTraceFn FormatBackTraceFn = static_cast<TFormatBackTraceFn>(&FormatBackTrace);

TBackTrace::TBackTrace() noexcept
    : Count(0)
{
}

void TBackTrace::Capture() noexcept
{
    Count = BackTrace(Frames, CAPACITY);
}

void TBackTrace::PrintTo(IOutputStream& out) const
{
    FormatBackTraceFn(&out, Frames, Count);
}

TString TBackTrace::PrintToString() const
{
    TStringStream ss;
    PrintTo(ss);
    return ss.Str();
}
