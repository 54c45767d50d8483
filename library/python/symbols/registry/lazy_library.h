#pragma once

// A shared library that a symbol table loads on first use instead of linking it:
// a program that never calls the library neither maps it nor the libraries it
// needs. The table registers stubs with the functions' own types; the first call
// of any of them loads the library and looks up all of its names, once.
//
//   constexpr const char* Names[] = {"magic_open", "magic_close"};
//   constinit NPrivate::TLazyLibrary<2> Lib("libmagic.so.1", Names);
//   SYM_2("magic_open", &NPrivate::TLazyStub<Lib, 0, decltype(::magic_open)>::Call)
//
// LAZY_SYMS (at the end) makes a whole table so, with its loader.

#include <library/python/symbols/registry/syms.h>

#include <cstddef>
#include <iterator>
#include <mutex>
#include <string_view>

namespace NPrivate {
// Loads soname and looks up names[0, count) into addresses; nullptr on success,
// else the loader's reason, written to error (errorSize bytes, NUL-ended).
const char* LoadLibrarySymbols(const char* soname, const char* const* names, size_t count, void** addresses,
    char* error, size_t errorSize) noexcept;

// Ends the process with "<soname>: <reason>" on stderr: a stub of a library that
// cannot be loaded has no result to give.
[[noreturn]] void LazyLibraryFailed(const char* soname, const char* reason) noexcept;

template <size_t N>
class TLazyLibrary
{
public:
    // soname and names must live as long as the process (literals).
    constexpr TLazyLibrary(const char* soname, const char* const (&names)[N]) noexcept
        : Soname_(soname)
        , Names_(names)
    {
    }

    // Loads the library once: nullptr when it and every name were found, else why not.
    const char* Load() noexcept
    {
        std::call_once(Once_, [this] { Failure_ = LoadLibrarySymbols(Soname_, Names_, N, Addresses_, Error_, sizeof(Error_)); });
        return Failure_;
    }

    // The address of names[index]; the process ends when the library cannot be loaded.
    void* Function(size_t index) noexcept
    {
        if (const char* reason = Load()) {
            LazyLibraryFailed(Soname_, reason);
        }
        return Addresses_[index];
    }

private:
    const char* const Soname_;
    const char* const* const Names_;
    std::once_flag Once_;
    const char* Failure_ = nullptr;
    void* Addresses_[N] = {};
    char Error_[512] = {};
};

// The stub of library function names[Index] of Library, with the function's type F.
template <auto& Library, size_t Index, class F>
struct TLazyStub;

template <auto& Library, size_t Index, class R, class... A>
struct TLazyStub<Library, Index, R(A...)>
{
    static R Call(A... args)
    {
        return reinterpret_cast<R (*)(A...)>(Library.Function(Index))(args...);
    }
};

template <auto& Library, size_t Index, class R, class... A>
struct TLazyStub<Library, Index, R(A...) noexcept> : TLazyStub<Library, Index, R(A...)>
{
};

// The index of name in names; no constant (a compile error) when it is not there.
template <size_t N>
consteval size_t IndexOf(const char* const (&names)[N], std::string_view name)
{
    for (size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    throw "no such name";
}
}

// A table of the functions of a library loaded on first use, with its loader: finding the
// table (library.python.symbols.module.load) loads the library and looks up every name,
// so that one the library lacks fails there. FUNCTIONS(X) applies X to every function,
// once; the names looked up and the stubs registered come from that one list.
//
//   #define MAGIC_FUNCTIONS(X) X(magic_open) X(magic_close)
//   LAZY_SYMS("magic", "libmagic.so.1", MAGIC_FUNCTIONS)
#define LAZY_SYMS(module, soname, FUNCTIONS) \
    namespace { \
    constexpr const char* LazyNames[] = {FUNCTIONS(LAZY_SYMS_NAME_)}; \
    constinit NPrivate::TLazyLibrary<std::size(LazyNames)> LazyLibrary(soname, LazyNames); \
    const char* LoadLazyLibrary() \
    { \
        return LazyLibrary.Load(); \
    } \
    } \
    BEGIN_SYMS(module) \
    NPrivate::RegisterLoader(Module, LoadLazyLibrary); \
    FUNCTIONS(LAZY_SYMS_STUB_) \
    END_SYMS()

#define LAZY_SYMS_NAME_(name) #name,
#define LAZY_SYMS_STUB_(name) \
    SYM_2(#name, (&NPrivate::TLazyStub<LazyLibrary, NPrivate::IndexOf(LazyNames, #name), decltype(::name)>::Call))
