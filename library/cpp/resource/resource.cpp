#include "resource.h"

#include <util/generic/kexception.h>

// Lookups go straight to the process-wide store. The store is filled before main and
// never written afterwards, so none of these functions takes a lock.
//
// FindExact and Find differ only in how an absent key is reported: FindExact answers
// false and leaves the caller's string alone (so an absent key and an empty value can
// be told apart), Find throws.

bool NResource::FindExact(const TStringBuf key, TString* out)
{
    return CommonStore()->FindExact(key, out);
}

size_t NResource::Count() noexcept
{
    return CommonStore()->Count();
}

TStringBuf NResource::KeyByIndex(size_t index)
{
    return CommonStore()->KeyByIndex(index);
}

// The launcher reads its entry point ("PY_MAIN") through Find, and the certificate
// loader its bundle ("/builtin/cacert"): for both an absent resource is an error.
// The value is decoded into a fresh string, so the caller gets its own copy.
//
// An absent key throws kexception with the message
//   "library/cpp/resource/resource.cpp:<line>: can not find resource with path <key>"
// and a failed decompression propagates the store's kexception unchanged.
TString NResource::Find(const TStringBuf key)
{
    TString ret;

    if (FindExact(key, &ret)) {
        return ret;
    }

    // Not registered. The key is printed as it is: keys hold no NUL byte, and the
    // message is meant for a human reading the failure.
    kthrow kexception() << "can not find resource with path " << key;
}
