/*
 * Turns the compiler's type and symbol names into readable text with the C++ runtime's demangler,
 * and drops the standard library's inner namespaces from type names.
 */
#include "type_name.h"

#include <cstdlib>

#include <cxxabi.h>

namespace NPrivate {
TCppDemangler::~TCppDemangler()
{
    free(Buf_);
}

const char* TCppDemangler::Demangle(const char* name)
{
    // The previous result dies here, so a pointer from an earlier call must not be used again or
    // passed in as name.
    free(Buf_);
    int status = 0;
    Buf_ = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    return Buf_ ? Buf_ : name;
}
}

TString CppDemangle(const TString& name)
{
    NPrivate::TCppDemangler demangler;
    return TString(demangler.Demangle(name.c_str()));
}

namespace {
void ReplaceAll(TString& s, std::string_view from, std::string_view to)
{
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != TString::npos) {
        s.replace(pos, from.size(), to);
        // The search goes on behind the inserted text, so a replacement is not searched again.
        pos += to.size();
    }
}
}

TString TypeName(const std::type_info& typeInfo)
{
    TString name = CppDemangle(typeInfo.name());
    // The standard library's versioned inline namespaces read as plain "std::".
    ReplaceAll(name, "std::__k1::", "std::");
    ReplaceAll(name, "std::__cxx11::", "std::");
    return name;
}
