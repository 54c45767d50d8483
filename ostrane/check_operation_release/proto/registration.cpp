// Registers the operation-release check zivozer in the native registry before
// main. Its Python implementation is imported only when the zivozer is used.
#include <zivozer/runtime/lib/py_wrapper/py_wrapper.h>

namespace {
NZivozer::TRegHelper CheckOperationReleaseRegistration(
    "OstraneCheckOperationRelease",
    new NZivozer::TPythonWrapper("ostrane.check_operation_release.impl:CheckOperationRelease"));
}
