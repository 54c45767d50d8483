#include "registry.h"

#include <util/generic/kexception.h>
#include <util/generic/singleton.h>
#include <util/stream/output.h>
#include <util/stream/std.h>
#include <util/system/kassert.h>

#include <exception>

namespace NZivozer {
void TRegistry::Store(const TStringBuf& name, IWrapper* wrapper)
{
    K_VERIFY(!Wrappers.contains(name), "Implementation with name '%s' is already registered", TString(name).c_str());
    Wrappers[name] = wrapper;
}

IWrapper* TRegistry::Find(const TStringBuf& name) const
{
    auto it = Wrappers.find(name);
    return it == Wrappers.end() ? nullptr : it->second;
}

void TRegistry::Initialize()
{
    ZivozerIndex.clear();
    for (const auto& [implName, wrapper] : Wrappers) {
        TString zivozerName;
        try {
            zivozerName = wrapper->GetZivozerName();
        } catch (const std::exception& e) {
            // One implementation that cannot be loaded must not hide the others.
            NPrivate::StdErrStream() << "Zivozer implementation '" << implName << "' is left out of the registry: " << e.what() << Endl;
            continue;
        }
        ZivozerIndex[zivozerName].push_back(implName);
    }
}

TVector<TStringBuf>& TRegistry::FindImpl(const TStringBuf& zivozerName)
{
    return ZivozerIndex[TString(zivozerName)];
}

TVector<TString> TRegistry::ListZivozerNames() const
{
    TVector<TString> names;
    names.reserve(ZivozerIndex.size());
    for (const auto& [name, impls] : ZivozerIndex) {
        names.push_back(name);
    }
    return names;
}

TRegistry* Registry()
{
    return Singleton<TRegistry>();
}

TRegHelper::TRegHelper(const TStringBuf& name, IWrapper* wrapper)
{
    Registry()->Store(name, wrapper);
}
}
