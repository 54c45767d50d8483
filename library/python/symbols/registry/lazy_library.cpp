/*
 * Fills a table of function addresses from a shared library, all or nothing, and turns a failure
 * into a text or the end of the process.
 */
#include "lazy_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

const char* NPrivate::LoadLibrarySymbols(const char* soname, const char* const* names, size_t count, void** addresses,
    char* error, size_t errorSize) noexcept
{
    auto fail = [&] {
        const char* reason = dlerror();
        snprintf(error, errorSize, "%s", reason ? reason : "unknown failure");
        return error;
    };
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return fail();
    }
    for (size_t i = 0; i < count; ++i) {
        // Drops any older error, so that fail() reports this lookup's own.
        dlerror();
        addresses[i] = dlsym(handle, names[i]);
        if (!addresses[i]) {
            // The reason is copied before dlclose, which may replace the loader's message.
            const char* reason = fail();
            dlclose(handle);
            for (size_t j = 0; j < count; ++j) {
                addresses[j] = nullptr;
            }
            return reason;
        }
    }
    // The handle stays open: the addresses are used until the process ends.
    return nullptr;
}

void NPrivate::LazyLibraryFailed(const char* soname, const char* reason) noexcept
{
    fprintf(stderr, "cannot load %s: %s\n", soname, reason);
    abort();
}
