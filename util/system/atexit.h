#pragma once

// The process-wide at-exit list. AtExit(func, ctx, priority) registers func(ctx) to run
// once when the process exits through exit() (or a return from main): higher priority
// first, equal priorities in reverse order of registration. Entries cannot be removed.
// The list hooks itself into the C library's exit processing at the first registration;
// abort(), _exit() and fatal failure reports run nothing.
//
// Thread-safe: AtExit may be called from any thread at any time, also from a function
// that is running at exit (it then takes part in the same pass).
//
//   AtExit([](void* p) { static_cast<TLog*>(p)->Close(); }, log, 100);

#include <cstddef>

using TAtExitFunc = void (*)(void*);

// Throws std::bad_alloc when the list cannot grow; nothing is registered then.
void AtExit(TAtExitFunc func, void* ctx, size_t priority);
