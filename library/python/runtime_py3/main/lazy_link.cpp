#include "lazy_link.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The library being loaded by pthread_once, which takes no argument.
thread_local KLazyLinkedLibrary* Loading = nullptr;

// Loads the library into the global scope, or records why it cannot be loaded. The
// handle stays open: the functions are called until the process ends.
void Load() noexcept
{
    KLazyLinkedLibrary* library = Loading;
    library->Handle = dlopen(library->Soname, RTLD_NOW | RTLD_GLOBAL);
    if (!library->Handle) {
        const char* reason = dlerror();
        library->Failure = strdup(reason ? reason : "unknown failure");
        if (!library->Failure) {
            library->Failure = "out of memory";
        }
    }
}

void Describe(char* error, size_t size, const char* soname, const char* reason) noexcept
{
    if (size) {
        snprintf(error, size, "cannot load %s: %s", soname, reason);
    }
}
}

void* KLazyLinkFind(KLazyLinkedLibrary* library, size_t index, char* error, size_t size)
{
    Loading = library;
    pthread_once(&library->Once, Load);
    Loading = nullptr;
    if (!library->Handle) {
        Describe(error, size, library->Soname, library->Failure);
        return nullptr;
    }
    // Racing first calls of one function find the same address; a thread that reads
    // the slot meanwhile either goes through the stub, and comes here, or calls it.
    dlerror();
    void* address = dlsym(library->Handle, library->Names[index]);
    if (!address) {
        const char* reason = dlerror();
        char missing[256];
        if (!reason) {
            snprintf(missing, sizeof(missing), "undefined symbol: %s", library->Names[index]);
            reason = missing;
        }
        Describe(error, size, library->Soname, reason);
        return nullptr;
    }
    __atomic_store_n(&library->Slots[index], address, __ATOMIC_RELEASE);
    return address;
}

void* KLazyLinkResolve(KLazyLinkedLibrary* library, size_t index)
{
    char error[1024];
    void* address = KLazyLinkFind(library, index, error, sizeof(error));
    if (!address) {
        fprintf(stderr, "%s\n", error);
        abort();
    }
    return address;
}
