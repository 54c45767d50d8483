#pragma once

// Machine-level execution contexts for coroutines (x86-64).
//
// A context is the callee-saved registers plus the stack pointer and the resume address.
// A new context is prepared on a caller-supplied stack; the first switch into it runs its
// trampoline object's DoRunNaked(). SwitchTo saves the current context and resumes
// another one of the same thread.
//
//   struct TBody: ITrampoLine { void DoRun() override { ...; Self.SwitchTo(Caller); } };
//   TExceptionSafeContext ctx(TContClosure{&body, TArrayRef<char>(stack, size)});
//   caller.SwitchTo(&ctx);
//
// A context's body must never return: it ends by switching away for good. The default
// DoRunNaked() aborts when DoRun() returns or throws. TExceptionSafeContext also gives each
// context its own copy of the language runtime's per-thread exception state. Contexts
// own nothing (stacks are the caller's) and lock nothing; a context belongs to one thread.

#include <util/generic/array_ref.h>

#include <cstddef>
#include <cstdint>

// rbx, rbp, r12, r13, r14, r15, the stack pointer to resume with, the address to resume at.
using TMyJmpBuf = uint64_t[8];

// Saves the callee-saved registers, the caller's stack pointer (as after this call returns)
// and the return address into buf; returns 0. Jumping to buf makes it return again.
extern "C" int __mysetjmp(TMyJmpBuf buf) __attribute__((returns_twice));
// Restores buf and resumes there with eax = value (1 when value is 0).
extern "C" [[noreturn]] void __mylongjmp(TMyJmpBuf buf, int value);

// Both at once: saves the current context into save as __mysetjmp does and resumes
// `resume` as __mylongjmp does. Returns when a later jump to save resumes the caller.
extern "C" void __myswitchjmp(TMyJmpBuf save, TMyJmpBuf resume) noexcept;

inline uint64_t& JmpBufReg(TMyJmpBuf& buf, size_t n) noexcept
{
    return buf[n];
}

inline uint64_t& JmpBufFrameReg(TMyJmpBuf& buf) noexcept
{
    return JmpBufReg(buf, 1);
}

inline uint64_t& JmpBufStackReg(TMyJmpBuf& buf) noexcept
{
    return JmpBufReg(buf, 6);
}

inline uint64_t& JmpBufProgrReg(TMyJmpBuf& buf) noexcept
{
    return JmpBufReg(buf, 7);
}

// The entry object of a context.
class ITrampoLine
{
public:
    virtual ~ITrampoLine() = default;

    // The body; the default does nothing.
    virtual void DoRun();

    // What the trampoline calls; must never return. The default runs DoRun(), writes
    // "Uncaught exception in coroutine: <message>" to standard error when it throws,
    // and aborts in every case.
    [[noreturn]] virtual void DoRunNaked();
};

struct TContClosure
{
    ITrampoLine* Entry;
    // The memory the new context runs on; its stack grows down from the end.
    TArrayRef<char> Stack;
};

class TContMachineContext
{
public:
    // A context that is only ever switched away from (a thread's starting context).
    TContMachineContext() noexcept
        : Registers{}
    {
    }

    // Prepares a context that starts c.Entry on c.Stack.
    explicit TContMachineContext(const TContClosure& c) noexcept;

    ~TContMachineContext();

    TContMachineContext(const TContMachineContext&) = delete;
    TContMachineContext& operator=(const TContMachineContext&) = delete;

    // Saves the current context here and resumes `next`; returns when some later switch
    // resumes this context.
    void SwitchTo(TContMachineContext* next) noexcept;

    TMyJmpBuf Registers;

    // What the sanitizers are told about the context's stack: the usable area of a
    // prepared context; for a thread's own context, learnt at the first switch away.
    const void* StackBottom = nullptr;
    size_t StackSize = 0;
    // The address sanitizer's fake stack of a suspended context.
    void* FakeStack = nullptr;
    // The thread sanitizer's fiber of the context (created for prepared contexts).
    void* SanitizerFiber = nullptr;
    bool OwnsSanitizerFiber = false;
};

class TExceptionSafeContext : public TContMachineContext
{
public:
    TExceptionSafeContext() noexcept = default;

    explicit TExceptionSafeContext(const TContClosure& c) noexcept
        : TContMachineContext(c)
    {
    }

    // As TContMachineContext::SwitchTo, carrying the runtime's per-thread exception state
    // (the chain of exceptions being handled, the count of uncaught exceptions) along.
    void SwitchTo(TExceptionSafeContext* next) noexcept;

    void* SavedCaughtExceptions = nullptr;
    uint64_t SavedUncaughtCount = 0;
};

// The first code that runs in a new context: t1 and t2 are the two copies of the entry
// object pushed on the new stack.
extern "C" [[noreturn]] void ContextTrampoLine(void*, void*, void*, void*, void*, void*, ITrampoLine* t1, ITrampoLine* t2);
