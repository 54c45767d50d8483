/*
 * Keeps symbols and table loaders in one singleton made on first use, so static registrars in
 * other units can add to it in whatever order they run.
 */
#include "syms.h"

#include <util/generic/singleton.h>

#include <cstring>
#include <vector>

namespace {
struct TSym
{
    const char* Module;
    const char* Name;
    void* Address;
};

struct TLoader
{
    const char* Module;
    const char* (*Load)();
};

// The registry: entries in registration order; it only grows.
struct TSymbols
{
    std::vector<TSym> Syms;
    std::vector<TLoader> Loaders;
};
}

void NPrivate::RegisterSymbol(const char* module, const char* name, void* address)
{
    Singleton<TSymbols>()->Syms.push_back(TSym{module, name, address});
}

void NPrivate::ForEachSymbol(ICB& cb)
{
    // The callback must not register symbols: a growing vector would invalidate this loop.
    for (const TSym& sym : Singleton<TSymbols>()->Syms) {
        cb.Apply(sym.Module, sym.Name, sym.Address);
    }
}

void NPrivate::RegisterLoader(const char* module, const char* (*load)())
{
    Singleton<TSymbols>()->Loaders.push_back(TLoader{module, load});
}

const char* NPrivate::LoadTable(const char* module)
{
    for (const TLoader& loader : Singleton<TSymbols>()->Loaders) {
        // Compares contents, since equal literals may have different addresses; the first loader
        // registered for a name wins.
        if (strcmp(loader.Module, module) == 0) {
            return loader.Load();
        }
    }
    return nullptr;
}
