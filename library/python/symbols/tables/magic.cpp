// Table "magic": libmagic, loaded on first use (lazy_library.h) rather than at every
// start, with liblzma and libbz2, which it needs.

#include <library/python/symbols/registry/lazy_library.h>
#include <library/python/symbols/registry/syms.h>

#include <magic.h>

#include <iterator>

// Every function of the table, once: the names the library is searched for and the
// stubs registered under them come from this one list.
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

namespace {
#define MAGIC_NAME(name) #name,
constexpr const char* Names[] = {MAGIC_FUNCTIONS(MAGIC_NAME)};
#undef MAGIC_NAME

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
MAGIC_FUNCTIONS(LAZY_SYM)
END_SYMS()
