#include "lazy_link.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The library being loaded by pthread_once, which takes no argument.
thread_local KLazyLinkedLibrary* Loading = nullptr;

[[noreturn]] void Fail(const char* soname, const char* reason) noexcept
{
    fprintf(stderr, "cannot load %s: %s\n", soname, reason ? reason : "unknown failure");
    abort();
}

// Loads the library into the global scope and points every slot at its function. A
// slot is written only once all the names are found, so that a thread that reads a
// slot meanwhile either goes through its stub, and waits here, or calls the function.
void Load() noexcept
{
    KLazyLinkedLibrary* library = Loading;
    void* handle = dlopen(library->Soname, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        Fail(library->Soname, dlerror());
    }
    void** addresses = static_cast<void**>(malloc(library->Count * sizeof(void*)));
    if (!addresses) {
        Fail(library->Soname, "out of memory");
    }
    for (size_t i = 0; i < library->Count; ++i) {
        dlerror();
        addresses[i] = dlsym(handle, library->Names[i]);
        if (!addresses[i]) {
            Fail(library->Soname, dlerror());
        }
    }
    for (size_t i = 0; i < library->Count; ++i) {
        __atomic_store_n(&library->Slots[i], addresses[i], __ATOMIC_RELEASE);
    }
    free(addresses);
    // The handle stays open: the functions are called until the process ends.
}
}

void* KLazyLinkResolve(KLazyLinkedLibrary* library, size_t index)
{
    Loading = library;
    pthread_once(&library->Once, Load);
    Loading = nullptr;
    return __atomic_load_n(&library->Slots[index], __ATOMIC_ACQUIRE);
}
