// Table "magic": libmagic, loaded on first use (lazy_library.h) rather than at every
// start, with liblzma and libbz2, which it needs.

#include <library/python/symbols/registry/lazy_library.h>

#include <magic.h>

#define MAGIC_FUNCTIONS(X) \
    X(magic_open) \
    X(magic_close) \
    X(magic_error) \
    X(magic_errno) \
    X(magic_file) \
    X(magic_buffer) \
    X(magic_load) \
    X(magic_setflags) \
    X(magic_check) \
    X(magic_compile) \
    X(magic_descriptor) \
    X(magic_list) \
    X(magic_version)

LAZY_SYMS("magic", "libmagic.so.1", MAGIC_FUNCTIONS)
