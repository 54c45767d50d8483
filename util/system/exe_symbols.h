#pragma once

// Names of the running executable's functions from its own ELF symbol table (.symtab),
// for the backtrace printers: the dynamic loader knows only the exported symbols.
//
// The executable file (/proc/self/exe) is mapped read-only on the first look-up and its
// function symbols are sorted by address in an anonymous mapping; nothing is allocated
// from the heap and no lock is taken, so a look-up may run in a signal handler. While
// one thread reads the table, look-ups on other threads (and in a signal handler that
// interrupted the reading) find nothing.

#include <cstddef>

namespace NPrivate {

struct TExeSymbol
{
    const char* Name = nullptr; // as the table spells it (mangled)
    void* Start = nullptr;
};

// Finds the function of the executable whose code holds address.
bool FindExeSymbol(const void* address, TExeSymbol& symbol) noexcept;

} // namespace NPrivate
