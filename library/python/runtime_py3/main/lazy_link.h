#pragma once

// Shared libraries that a Python program loads on the first call of one of their
// functions instead of at start (tools/py_embed/lazy_link.py). For each one the
// program defines every function the library exports, hidden, as a jump through a
// slot; a slot starts at a stub that loads the library (once), looks that one
// function up in it and goes on into it, with the caller's arguments. So a library
// needs only the functions the program calls: one that lacks a function nobody calls
// serves the others. The library stands in the process as if the program had needed
// it (global symbols), so libraries loaded later find it as they would have.

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KLazyLinkedLibrary
{
    const char* Soname;
    const char* const* Names;
    void** Slots;
    size_t Count;
    pthread_once_t Once;
    // Set by the load: the library, or null and why it could not be loaded. A library
    // that cannot be loaded is not tried again.
    void* Handle;
    const char* Failure;
};

// The address of function `index` of the library, which is loaded (once) first, and
// that function's slot pointed at it; null when the library cannot be loaded or lacks
// the function, with the reason in `error` (`size` bytes, NUL-ended):
// "cannot load <soname>: <the loader's reason>".
void* KLazyLinkFind(struct KLazyLinkedLibrary* library, size_t index, char* error, size_t size);

// Called by the stubs: KLazyLinkFind, and the process ends with the reason on
// standard error when there is no address (the caller has no other way to fail).
void* KLazyLinkResolve(struct KLazyLinkedLibrary* library, size_t index);

#ifdef __cplusplus
}
#endif
