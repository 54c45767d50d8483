#pragma once

// Readable (demangled) names of types and symbols. TypeName names the standard
// library's versioned inline namespaces plainly ("std::"). Never fails: a name the
// demangler refuses is returned as it is. Thread-safe.

#include <util/generic/string.h>

#include <typeinfo>

TString CppDemangle(const TString& name);

TString TypeName(const std::type_info& typeInfo);

template <class T>
TString TypeName()
{
    return TypeName(typeid(T));
}

// The dynamic type of the object.
template <class T>
TString TypeName(const T& object)
{
    return TypeName(typeid(object));
}

namespace NPrivate {
// Demangles with the language runtime; owns the result until destroyed or reused.
class TCppDemangler
{
public:
    TCppDemangler() noexcept = default;
    ~TCppDemangler();

    TCppDemangler(const TCppDemangler&) = delete;
    TCppDemangler& operator=(const TCppDemangler&) = delete;

    // The demangled text, or name itself when it cannot be demangled.
    const char* Demangle(const char* name);

private:
    char* Buf_ = nullptr;
};
}
