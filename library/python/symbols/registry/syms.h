#pragma once

// The native symbol registry: a process-wide list of (library, symbol,
// address) entries filled by static registrars before main, one table per
// library, and read by the built-in module library.python.symbols.module.syms
// so that ctypes can use functions linked into the executable.
//
// Registration happens only during static initialisation, on one thread;
// afterwards the list is only read. Names and addresses are stored, not
// copied: they must live as long as the process (literals, functions).
//
//   BEGIN_SYMS("c")
//   SYM(calloc)
//   END_SYMS()

#include <cstddef>

namespace NPrivate {
// Callback of ForEachSymbol; deliberately without a virtual destructor.
struct ICB
{
    virtual void Apply(const char* module, const char* name, void* address) = 0;
};

template <class F>
struct TCB : public ICB
{
    explicit TCB(F& f)
        : F_(&f)
    {
    }

    void Apply(const char* module, const char* name, void* address) override
    {
        (*F_)(module, name, address);
    }

    F* F_;
};

template <class F>
TCB<F> MakeTCB(F& f)
{
    return TCB<F>(f);
}

void RegisterSymbol(const char* module, const char* name, void* address);
void ForEachSymbol(ICB& cb);

// A table whose entries load their library on first call (lazy_library.h) registers
// how to load it: load() loads it once and returns nullptr, or why it cannot.
void RegisterLoader(const char* module, const char* (*load)());
// Loads the library of module's table: nullptr when it loads or the table needs no
// loading, else why it cannot be loaded.
const char* LoadTable(const char* module);

template <class T>
void* SymbolAddress(T* p)
{
    return const_cast<void*>(reinterpret_cast<const void*>(p));
}
}

#define BEGIN_SYMS(library) \
    namespace { \
    struct TRegister \
    { \
        const char* Module = library; \
        TRegister() \
        {
#define SYM_2(name, address) \
    NPrivate::RegisterSymbol(Module, name, NPrivate::SymbolAddress(address));

#define SYM(name) SYM_2(#name, &name)

#define ESYM(name) SYM_2(#name, &::name)

#define END_SYMS() \
    } \
    } \
    REGISTRY; \
    }
