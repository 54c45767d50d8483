#pragma once

// Built-in modules whose body is Python code stored among the resources
// (__res and sitecustomize): the module object is made once per process and
// bound to the first interpreter that creates it; its body runs once, from
// the stored code object "resfs/file/<path>.vqpyc3" (or from the stored
// source "resfs/file/<path>", compiled with <path> as its file name), so that
// tracebacks through the body name the repository path of its source.
//
// All functions run under the interpreter lock.

#include <library/python/capi/capi.h>

#include <initializer_list>

namespace NPyRuntime {
class TBuiltinModuleState
{
public:
    explicit TBuiltinModuleState(const char* name)
        : Name_(name)
    {
    }

    // Creation step of the multi-phase initialisation: the module of an
    // earlier initialisation, or a new one with the spec's attributes.
    PyObject* Create(PyObject* spec);

    // Start of the execution step: 1 when the module is already
    // initialised (nothing to do), 0 to run the body, -1 on error.
    int BeginExec(PyObject* module);

    // End of the execution step: a failed body drops the module, so a
    // later import starts afresh.
    void EndExec(bool ok);

    // The module of the current initialisation (borrowed), or null.
    PyObject* Module() const
    {
        return Module_;
    }

private:
    const char* Name_;
    NPyCapi::TOneInterpreterGuard Interpreter_;
    PyObject* Module_ = nullptr;
};

// Runs the stored code of repoPath in dict: the static objects of it that the program
// carries, when it does. On failure the pending exception gets a traceback entry
// "init <moduleName>" and false is returned.
bool RunStoredBody(PyObject* dict, const char* repoPath, const char* moduleName);

// dict[name] = getattr(import module, name) for each name; false on error.
bool ImportNames(PyObject* dict, const char* module, std::initializer_list<const char*> names);
}
