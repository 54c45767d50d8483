// Registers the built-in RemoteExec zivozer in the native registry before main.
#include <zivozer/runtime/lib/py_wrapper/py_wrapper.h>

namespace {
NZivozer::TRegHelper RemoteExecRegistration(
    "RemoteExec",
    new NZivozer::TPythonWrapper("zivozer.basic.remote_exec:RemoteExecImpl"));
}
