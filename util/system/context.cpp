#include "context.h"

#include <util/generic/kexception.h>
#include <util/network/init.h>
#include <util/stream/std.h>
#include <util/system/kassert.h>

#include <cstdlib>
#include <cxxabi.h>

namespace {
    const TNetworkInitializer NetworkInitializer;

    // The layout of the language runtime's per-thread exception state.
    struct TCxaEhGlobals {
        void* CaughtExceptions;
        unsigned int UncaughtExceptions;
    };

    TCxaEhGlobals* EhGlobals() noexcept {
        return reinterpret_cast<TCxaEhGlobals*>(abi::__cxa_get_globals());
    }
}

void ITrampoLine::DoRun() {
}

void ITrampoLine::DoRunNaked() {
    try {
        DoRun();
    } catch (...) {
        try {
            NPrivate::StdErrStream() << "Uncaught exception in coroutine: " << CurrentExceptionMessage() << "\n";
        } catch (...) {
        }
    }
    abort();
}

extern "C" void ContextTrampoLine(void*, void*, void*, void*, void*, void*, ITrampoLine* t1, ITrampoLine* t2) {
    K_ASSERT(t1 == t2);
    t1->DoRunNaked();
    // An override that breaks the contract and returns has nowhere to go.
    abort();
}

TContMachineContext::TContMachineContext(const TContClosure& c) noexcept
    : Registers{}
{
    const uintptr_t end = reinterpret_cast<uintptr_t>(c.Stack.data() + c.Stack.size());
    uint64_t* sp = reinterpret_cast<uint64_t*>(end & ~uintptr_t(63));

    // The trampoline's two stack arguments, then its (null) return address.
    *--sp = reinterpret_cast<uint64_t>(c.Entry);
    *--sp = reinterpret_cast<uint64_t>(c.Entry);
    *--sp = 0;

    __mysetjmp(Registers);

    JmpBufProgrReg(Registers) = reinterpret_cast<uint64_t>(&ContextTrampoLine);
    JmpBufStackReg(Registers) = reinterpret_cast<uint64_t>(sp);
    JmpBufFrameReg(Registers) = 0;
}

void TContMachineContext::SwitchTo(TContMachineContext* next) noexcept {
    if (__mysetjmp(Registers) == 0) {
        __mylongjmp(next->Registers, 1);
    }
}

void TExceptionSafeContext::SwitchTo(TExceptionSafeContext* next) noexcept {
    TCxaEhGlobals* eh = EhGlobals();
    SavedCaughtExceptions = eh->CaughtExceptions;
    SavedUncaughtCount = eh->UncaughtExceptions;
    eh->CaughtExceptions = next->SavedCaughtExceptions;
    eh->UncaughtExceptions = static_cast<unsigned int>(next->SavedUncaughtCount);
    TContMachineContext::SwitchTo(next);
}
