#include <cstdint>

// The static bucket array of empty hash tables (declared in hash.h): {capacity 3, one
// empty bucket, end marker 1}. Constant data: GCC emits it statically, so tables built by
// static initialisers of other units see it before any code runs. Never written.
void* _khashtable_empty_data[3] = {reinterpret_cast<void*>(uintptr_t(3)), nullptr, reinterpret_cast<void*>(uintptr_t(1))};
