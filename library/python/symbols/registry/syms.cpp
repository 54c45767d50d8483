#include "syms.h"

#include <util/generic/singleton.h>

#include <vector>

namespace {
struct TSym
{
    const char* Module;
    const char* Name;
    void* Address;
};

// The registry: entries in registration order; it only grows.
struct TSymbols
{
    std::vector<TSym> Syms;
};
}

void NPrivate::RegisterSymbol(const char* module, const char* name, void* address)
{
    Singleton<TSymbols>()->Syms.push_back(TSym{module, name, address});
}

void NPrivate::ForEachSymbol(ICB& cb)
{
    for (const TSym& sym : Singleton<TSymbols>()->Syms) {
        cb.Apply(sym.Module, sym.Name, sym.Address);
    }
}
