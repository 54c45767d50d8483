#pragma once

// Lookups in the process-wide resource store (registry.h). Every hit decompresses the
// stored blob anew into a string the caller owns; nothing is cached. Safe from any
// thread once main has started.
//
//   TString value;
//   if (NResource::FindExact("PY_MAIN", &value)) { ... }     // absent: false, value kept
//   TString cert = NResource::Find("/builtin/cacert");       // absent: kexception
//
// With RESOURCE_DECOMPRESS_DIAG set to a non-empty value, a resource that fails to
// decompress is reported on standard error before the error propagates.

#include "registry.h"

namespace NResource {
bool FindExact(const TStringBuf key, TString* out);
// The value of key; kexception "can not find resource with path <key>" when absent.
TString Find(const TStringBuf key);
// The number of distinct keys; never throws.
size_t Count() noexcept;
// The key first registered index-th, counting from 0, in registration order; a view
// of static data. std::out_of_range ("deque") when index >= Count().
TStringBuf KeyByIndex(size_t index);
}
