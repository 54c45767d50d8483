/*
 * Supports built-in modules whose body is stored Python code, with one module object held per
 * TBuiltinModuleState. Create hands out the held module or makes a new one; BeginExec records it
 * in Module_ and prepares its dictionary, and EndExec(false) drops the record. RunStoredBody finds
 * the code and evaluates it in a given dictionary, and ImportNames copies names from another
 * module into one.
 */
#include "builtin_body.h"
#include "static_code.h"

#include <library/cpp/resource/resource.h>
#include <marshal.h>
#include <util/generic/string.h>
#include <util/generic/strbuf.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

extern "C" void _PyTraceback_Add(const char* funcname, const char* filename, int lineno);

namespace NPyRuntime {
namespace {
using NPyCapi::NewModuleFromSpec;
using NPyCapi::TPyRef;

// The interpreter version the module is built for, "major.minor".
const char* const BuildVersion = PY_VERSION;

bool CheckVersion(const char* name)
{
    std::string built(BuildVersion);
    // For "3.12.4" the second dot is at index 4, so built becomes "3.12" and is compared with the
    // first four characters of the running version.
    built = built.substr(0, built.find('.', built.find('.') + 1));
    std::string running(Py_GetVersion());
    running = running.substr(0, 4);
    if (built.compare(0, 4, running) != 0) {
        // A mismatch stops the import only when the warning filters turn this warning into an
        // exception.
        return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                   "compiletime version %s of module '%.100s' does not match runtime version %s",
                   built.c_str(), name, running.c_str()) == 0;
    }
    return true;
}

// A missing resource is no failure: the result is true with *found false. A false result means
// that a Python exception is set.
bool FindResource(const std::string& key, TString* out, bool* found)
{
    try {
        *found = NResource::FindExact(TStringBuf(key.data(), key.size()), out);
        return true;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return false;
    }
}
}

PyObject* TBuiltinModuleState::Create(PyObject* spec)
{
    if (!Interpreter_.Enter()) {
        return nullptr;
    }
    if (Module_) {
        return Py_NewRef(Module_);
    }
    return NewModuleFromSpec(spec);
}

// Returns 0 when the body is to be run, 1 when this same module was already taken on, and -1 with
// an exception set.
int TBuiltinModuleState::BeginExec(PyObject* module)
{
    if (Module_) {
        if (Module_ == module) {
            return 1;
        }
        PyErr_Format(PyExc_RuntimeError,
            "Module '%s' has already been imported. Re-initialisation is not supported.", Name_);
        return -1;
    }
    if (!CheckVersion(Name_)) {
        return -1;
    }
    Module_ = Py_NewRef(module);
    PyObject* dict = PyModule_GetDict(module);
    TPyRef builtins(PyImport_ImportModule("builtins"));
    if (!builtins || PyDict_SetItemString(dict, "__builtins__", builtins.Get()) < 0) {
        EndExec(false);
        return -1;
    }
    TPyRef name(PyModule_GetNameObject(module));
    if (!name) {
        EndExec(false);
        return -1;
    }
    PyObject* modules = PyImport_GetModuleDict();
    int has = PyDict_Contains(modules, name.Get());
    // Registered before the body runs, so modules that import this one back find it. An existing
    // entry is left as it is.
    if (has == 0) {
        has = PyDict_SetItem(modules, name.Get(), module) < 0 ? -1 : 1;
    }
    if (has < 0) {
        EndExec(false);
        return -1;
    }
    return 0;
}

void TBuiltinModuleState::EndExec(bool ok)
{
    if (!ok) {
        // Module_ is cleared before the reference goes, so code run during the module's
        // destruction does not find it there, and a later BeginExec can start afresh.
        TPyRef dropped(std::exchange(Module_, nullptr));
    }
}

namespace {
// The body's code: the static objects the program carries (gen_package.py), else the
// stored code, else the stored source compiled. Null with an exception set on failure.
PyObject* BodyCode(const char* repoPath, const char* moduleName)
{
    PyObject* code = FindStaticCode(repoPath, std::strlen(repoPath));
    if (code || PyErr_Occurred()) {
        return code;
    }
    const std::string key = std::string("resfs/file/") + repoPath;
    TString data;
    bool found = false;
    if (!FindResource(key + ".vqpyc3", &data, &found)) {
        return nullptr;
    }
    // For a/b.py this is resfs/file/a/b.py.vqpyc3; an empty entry counts as absent, and the source
    // under resfs/file/a/b.py is tried next.
    if (found && data.length() > 0) {
        return PyMarshal_ReadObjectFromString(data.c_str(), static_cast<Py_ssize_t>(data.length()));
    }
    if (!FindResource(key, &data, &found)) {
        return nullptr;
    }
    if (!found) {
        PyErr_Format(PyExc_ImportError, "the body of module %s is not among the resources: %s", moduleName, key.c_str());
        return nullptr;
    }
    return Py_CompileStringExFlags(data.c_str(), repoPath, Py_file_input, nullptr, -1);
}
}

bool RunStoredBody(PyObject* dict, const char* repoPath, const char* moduleName)
{
    TPyRef code(BodyCode(repoPath, moduleName));
    // One dictionary serves as globals and locals, so the body's top-level names become entries of
    // dict.
    TPyRef result(code ? PyEval_EvalCode(code.Get(), dict, dict) : nullptr);
    if (!result) {
        const std::string init = std::string("init ") + moduleName;
        // Adds a frame naming the module and its file to the pending exception, also when no code
        // was obtained.
        _PyTraceback_Add(init.c_str(), repoPath, 0);
        return false;
    }
    return true;
}

bool ImportNames(PyObject* dict, const char* module, std::initializer_list<const char*> names)
{
    TPyRef mod(PyImport_ImportModule(module));
    if (!mod) {
        return false;
    }
    // Names bound before a failing one stay in dict.
    for (const char* name : names) {
        TPyRef value(PyObject_GetAttrString(mod.Get(), name));
        if (!value || PyDict_SetItemString(dict, name, value.Get()) < 0) {
            return false;
        }
    }
    return true;
}
}
