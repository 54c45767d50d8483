#include "context.h"

#include <util/generic/kexception.h>
#include <util/network/init.h>
#include <util/stream/std.h>
#include <util/system/compiler.h>
#include <util/system/kassert.h>

#include <cstdlib>
#include <cxxabi.h>

#if defined(K_SANITIZER_THREAD)
#include <sanitizer/tsan_interface.h>
#endif
#if defined(K_SANITIZER_ADDRESS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {
const TNetworkInitializer NetworkInitializer;

// The layout of the language runtime's per-thread exception state.
struct TCxaEhGlobals
{
    void* CaughtExceptions;
    unsigned int UncaughtExceptions;
};

// The runtime's state of the calling thread, asked for once per thread: the runtime
// call goes through the shared library's thread-local storage, a cached pointer is one
// load. A suspended fiber may resume on another thread, so the pointer is read afresh
// on every switch and never kept across one.
thread_local TCxaEhGlobals* ThreadEhGlobals = nullptr;

TCxaEhGlobals* EhGlobals() noexcept
{
    TCxaEhGlobals* eh = ThreadEhGlobals;
    if (K_UNLIKELY(!eh)) {
        eh = ThreadEhGlobals = reinterpret_cast<TCxaEhGlobals*>(abi::__cxa_get_globals());
    }
    return eh;
}

#if defined(K_SANITIZER_ADDRESS)
// The context being left by the switch in progress on this thread. Read through an
// out-of-line accessor: code that resumes may run on another thread than it left.
thread_local TContMachineContext* SwitchingFrom = nullptr;

__attribute__((noipa)) TContMachineContext*& SwitchingFromSlot() noexcept
{
    return SwitchingFrom;
}

void FinishSwitch(void* fakeStack) noexcept
{
    TContMachineContext* from = SwitchingFromSlot();
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    if (from && !from->StackBottom) {
        from->StackBottom = bottom;
        from->StackSize = size;
    }
}
#endif
}

void ITrampoLine::DoRun()
{
}

void ITrampoLine::DoRunNaked()
{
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

extern "C" void ContextTrampoLine(void*, void*, void*, void*, void*, void*, ITrampoLine* t1, ITrampoLine* t2)
{
#if defined(K_SANITIZER_ADDRESS)
    FinishSwitch(nullptr);
#endif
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

    StackBottom = c.Stack.data();
    StackSize = c.Stack.size();
#if defined(K_SANITIZER_THREAD)
    SanitizerFiber = __tsan_create_fiber(0);
    OwnsSanitizerFiber = true;
#endif
}

TContMachineContext::~TContMachineContext()
{
#if defined(K_SANITIZER_THREAD)
    if (OwnsSanitizerFiber) {
        __tsan_destroy_fiber(SanitizerFiber);
    }
#endif
}

namespace {
// The switch itself. Without sanitizers it is the routine alone, so that SwitchTo ends
// with a jump to it and the resumed context returns straight to its caller.
K_FORCE_INLINE void Switch(TContMachineContext* from, TContMachineContext* next) noexcept
{
#if defined(K_SANITIZER_THREAD)
    if (!from->SanitizerFiber) {
        from->SanitizerFiber = __tsan_get_current_fiber();
    }
    if (!next->SanitizerFiber) {
        next->SanitizerFiber = __tsan_get_current_fiber();
    }
#endif
#if defined(K_SANITIZER_ADDRESS)
    SwitchingFromSlot() = from;
    __sanitizer_start_switch_fiber(&from->FakeStack, next->StackBottom, next->StackSize);
#endif
#if defined(K_SANITIZER_THREAD)
    __tsan_switch_to_fiber(next->SanitizerFiber, 0);
#endif
    // Saves this context and resumes next; returns when this context is resumed.
    __myswitchjmp(from->Registers, next->Registers);
#if defined(K_SANITIZER_ADDRESS)
    FinishSwitch(from->FakeStack);
#endif
}
}

void TContMachineContext::SwitchTo(TContMachineContext* next) noexcept
{
    Switch(this, next);
}

void TExceptionSafeContext::SwitchTo(TExceptionSafeContext* next) noexcept
{
    TCxaEhGlobals* eh = EhGlobals();
    SavedCaughtExceptions = eh->CaughtExceptions;
    SavedUncaughtCount = eh->UncaughtExceptions;
    eh->CaughtExceptions = next->SavedCaughtExceptions;
    eh->UncaughtExceptions = static_cast<unsigned int>(next->SavedUncaughtCount);
    Switch(this, next);
}
