// Table "_capability": facts about the build, one name each; the address of
// an entry is that of its own name.

#include <library/python/symbols/registry/syms.h>

namespace {
const char Platform[] = "linux";
const char Sentinel[] = "_sentinel";
}

BEGIN_SYMS("_capability")
SYM_2(Platform, Platform)
SYM_2(Sentinel, Sentinel)
END_SYMS()
