// Table "magic": libmagic, loaded on first use (lazy_library.h) rather than at every
// start, with liblzma and libbz2, which it needs.

#include <library/python/symbols/registry/lazy_library.h>
#include <library/python/symbols/registry/syms.h>

#include <magic.h>

#include <iterator>

namespace {
constexpr const char* Names[] = {
    "magic_open",
    "magic_close",
    "magic_error",
    "magic_errno",
    "magic_file",
    "magic_buffer",
    "magic_load",
    "magic_setflags",
    "magic_check",
    "magic_compile",
    "magic_descriptor",
    "magic_list",
    "magic_version",
};

constinit NPrivate::TLazyLibrary<std::size(Names)> LibMagic("libmagic.so.1", Names);

const char* LoadLibMagic()
{
    return LibMagic.Load();
}
}

#define LAZY_SYM(name) \
    SYM_2(#name, (&NPrivate::TLazyStub<LibMagic, NPrivate::IndexOf(Names, #name), decltype(::name)>::Call))

BEGIN_SYMS("magic")
NPrivate::RegisterLoader(Module, LoadLibMagic);
LAZY_SYM(magic_open)
LAZY_SYM(magic_close)
LAZY_SYM(magic_error)
LAZY_SYM(magic_errno)
LAZY_SYM(magic_file)
LAZY_SYM(magic_buffer)
LAZY_SYM(magic_load)
LAZY_SYM(magic_setflags)
LAZY_SYM(magic_check)
LAZY_SYM(magic_compile)
LAZY_SYM(magic_descriptor)
LAZY_SYM(magic_list)
LAZY_SYM(magic_version)
END_SYMS()
