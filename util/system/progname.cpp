#include "progname.h"

#include <util/generic/singleton.h>
#include <util/system/execpath.h>

namespace {
    struct TProgramNameHolder {
        TProgramNameHolder() {
            const TString& path = GetExecPath();
            const size_t slash = path.rfind('/');
            ProgName = slash == TString::npos ? path : path.substr(slash + 1);
        }

        TString ProgName;
    };
}

const TString& GetProgramName() {
    return Singleton<TProgramNameHolder>()->ProgName;
}
