#pragma once

// Shared libraries that a Python program loads on the first call of one of their
// functions instead of at start (tools/py_embed/lazy_link.py). For each one the
// program defines every function the library exports, hidden, as a jump through a
// slot; a slot starts at a stub that loads the library, fills every slot of it from
// the library's own symbols and goes on into the function called, with the caller's
// arguments. The library then stands in the process as if the program had needed it
// (global symbols), so libraries loaded later find it as they would have.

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
};

// Called by the stubs: the address of function `index` of the library, which is loaded
// (once) first. The process ends when it cannot be loaded.
void* KLazyLinkResolve(struct KLazyLinkedLibrary* library, size_t index);

#ifdef __cplusplus
}
#endif
