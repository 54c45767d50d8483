#include "stack_trace.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>

#include <util/system/exe_symbols.h>

namespace NZR {

namespace NLibunwind {

namespace {

thread_local bool AlreadyUnwinding;

} // namespace

K_NO_INLINE int GetStackTrace(void** frames, int maxFrames, int skipFrames)
{
    // This routine's own frame is dropped too.
    ++skipFrames;

    if (AlreadyUnwinding) {
        return 0;
    }
    AlreadyUnwinding = true;

    unw_context_t context;
    if (unw_getcontext(&context) != 0) {
        fprintf(stderr, "unw_getcontext failed; terminating\n");
        abort();
    }

    unw_cursor_t cursor;
    if (unw_init_local(&cursor, &context) != 0) {
        fprintf(stderr, "unw_init_local failed; terminating\n");
        abort();
    }

    int count = 0;
    while (count < maxFrames) {
        unw_word_t pc = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &pc) < 0) {
            break;
        }
        if (skipFrames > 0) {
            --skipFrames;
        } else {
            frames[count++] = reinterpret_cast<void*>(pc);
        }
        if (unw_step(&cursor) <= 0) {
            break;
        }
    }

    AlreadyUnwinding = false;
    return count;
}

} // namespace NLibunwind

namespace NDetail {

int GetSymbolInfo(void* pc, char* buffer, int length)
{
    TBaseFormatter formatter(buffer, length);

    Dl_info info;
    if (::dladdr(pc, &info) == 0) {
        return 0;
    }

    // Functions the executable does not export are named from its own symbol table.
    NPrivate::TExeSymbol symbol;
    if (info.dli_sname && info.dli_saddr) {
        symbol.Name = info.dli_sname;
        symbol.Start = info.dli_saddr;
    } else if (!NPrivate::FindExeSymbol(pc, symbol)) {
        symbol.Name = nullptr;
    }

    if (symbol.Name) {
        formatter.AppendString("<");
        int demangleStatus = 0;
        char* demangled = nullptr;
        if (symbol.Name[0] == '_' && symbol.Name[1] == 'Z') {
            demangled = abi::__cxa_demangle(symbol.Name, nullptr, nullptr, &demangleStatus);
        }
        if (demangled && demangleStatus == 0) {
            formatter.AppendString(demangled);
        } else {
            formatter.AppendString(symbol.Name);
        }
        ::free(demangled);
        formatter.AppendString("+");
        formatter.AppendNumber(
            reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(symbol.Start));
        formatter.AppendString(">");
        formatter.AppendString(" ");
    }

    if (info.dli_fname && info.dli_fbase) {
        formatter.AppendString("(");
        formatter.AppendString(info.dli_fname);
        formatter.AppendString("+");
        formatter.AppendNumber(
            reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase));
        formatter.AppendString(")");
    }

    return formatter.GetBytesWritten();
}

void DumpStackFrameInfo(TBaseFormatter* formatter, void* pc)
{
    formatter->AppendString("@ ");
    formatter->AppendNumberAsHexWithPadding(reinterpret_cast<uintptr_t>(pc), 14);
    formatter->AppendString(" ");
    // The description is of the byte before the return address, inside the call.
    int written = GetSymbolInfo(
        reinterpret_cast<char*>(pc) - 1,
        formatter->GetCursor(),
        formatter->GetBytesRemaining());
    formatter->Advance(written);
    formatter->AppendString("\n");
}

} // namespace NDetail

} // namespace NZR
