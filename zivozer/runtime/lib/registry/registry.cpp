#include "registry.h"

#include <util/generic/singleton.h>
#include <util/system/kassert.h>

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
    // A wrapper that cannot name its zivozer ends the rebuild: its exception goes to
    // the caller, and the index keeps what was collected before it.
    for (const auto& [implName, wrapper] : Wrappers) {
        ZivozerIndex[wrapper->GetZivozerName()].push_back(implName);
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
