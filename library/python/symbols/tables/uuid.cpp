// Table "uuid": libuuid, loaded on first use (lazy_library.h) like libmagic, so that
// a library that lacks a function of the table fails the finding of the table
// (find_library raises OSError) rather than the process at the call.

#include <library/python/symbols/registry/lazy_library.h>

#include <uuid/uuid.h>

#define UUID_FUNCTIONS(X) \
    X(uuid_generate_time)

LAZY_SYMS("uuid", "libuuid.so.1", UUID_FUNCTIONS)
