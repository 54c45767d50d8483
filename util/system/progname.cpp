/*
 * Cuts the directories off the executable's path on first use and keeps the name in a singleton,
 * so the returned reference outlives the call.
 */
#include "progname.h"

#include <util/folder/dirut.h>
#include <util/generic/singleton.h>
#include <util/system/execpath.h>

namespace {
struct TProgramNameHolder
{
    TProgramNameHolder()
    {
        ProgName = GetFileNameComponent(GetExecPath().c_str());
    }

    TString ProgName;
};
}

const TString& GetProgramName()
{
    return Singleton<TProgramNameHolder>()->ProgName;
}
