#include "builtin_body.h"

#include <library/cpp/resource/resource.h>
#include <marshal.h>
#include <util/generic/string.h>
#include <util/generic/strbuf.h>

#include <cstring>
#include <exception>
#include <string>

extern "C" void _PyTraceback_Add(const char* funcname, const char* filename, int lineno);

namespace NPyRuntime {
namespace {
// The interpreter version the module is built for, "major.minor".
const char* const BuildVersion = PY_VERSION;

bool CheckVersion(const char* name)
{
    std::string built(BuildVersion);
    built = built.substr(0, built.find('.', built.find('.') + 1));
    std::string running(Py_GetVersion());
    running = running.substr(0, 4);
    if (built.compare(0, 4, running) != 0) {
        return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                   "compiletime version %s of module '%.100s' does not match runtime version %s",
                   built.c_str(), name, running.c_str()) == 0;
    }
    return true;
}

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
    PyInterpreterState* interp = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(interp);
    if (id == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (InterpreterId_ == -1) {
        InterpreterId_ = id;
    } else if (InterpreterId_ != id) {
        PyErr_SetString(PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return nullptr;
    }
    if (Module_) {
        Py_INCREF(Module_);
        return Module_;
    }

    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) {
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module);
    static const struct
    {
        const char* From;
        const char* To;
        bool SkipNone;
    } attrs[] = {
        {"loader", "__loader__", false},
        {"origin", "__file__", false},
        {"parent", "__package__", false},
        {"submodule_search_locations", "__path__", true},
    };
    for (const auto& a : attrs) {
        PyObject* value = PyObject_GetAttrString(spec, a.From);
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                continue;
            }
            Py_DECREF(module);
            return nullptr;
        }
        int rc = (a.SkipNone && value == Py_None) ? 0 : PyDict_SetItemString(dict, a.To, value);
        Py_DECREF(value);
        if (rc < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}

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
    Module_ = module;
    Py_INCREF(Module_);
    PyObject* dict = PyModule_GetDict(module);
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins || PyDict_SetItemString(dict, "__builtins__", builtins) < 0) {
        Py_XDECREF(builtins);
        EndExec(false);
        return -1;
    }
    Py_DECREF(builtins);
    PyObject* nameObj = PyModule_GetNameObject(module);
    if (!nameObj) {
        EndExec(false);
        return -1;
    }
    PyObject* modules = PyImport_GetModuleDict();
    int has = PyDict_Contains(modules, nameObj);
    if (has == 0) {
        has = PyDict_SetItem(modules, nameObj, module) < 0 ? -1 : 1;
    }
    Py_DECREF(nameObj);
    if (has < 0) {
        EndExec(false);
        return -1;
    }
    return 0;
}

void TBuiltinModuleState::EndExec(bool ok)
{
    if (!ok && Module_) {
        PyObject* m = Module_;
        Module_ = nullptr;
        Py_DECREF(m);
    }
}

bool RunStoredBody(PyObject* dict, const char* repoPath, const char* moduleName)
{
    std::string init = std::string("init ") + moduleName;
    std::string key = std::string("resfs/file/") + repoPath;
    TString data;
    bool found = false;
    PyObject* code = nullptr;
    if (!FindResource(key + ".vqpyc3", &data, &found)) {
        _PyTraceback_Add(init.c_str(), repoPath, 0);
        return false;
    }
    if (found && data.length() > 0) {
        code = PyMarshal_ReadObjectFromString(data.c_str(), static_cast<Py_ssize_t>(data.length()));
    } else {
        if (!FindResource(key, &data, &found)) {
            _PyTraceback_Add(init.c_str(), repoPath, 0);
            return false;
        }
        if (!found) {
            PyErr_Format(PyExc_ImportError, "the body of module %s is not among the resources: %s", moduleName, key.c_str());
            _PyTraceback_Add(init.c_str(), repoPath, 0);
            return false;
        }
        code = Py_CompileStringExFlags(data.c_str(), repoPath, Py_file_input, nullptr, -1);
    }
    if (!code) {
        _PyTraceback_Add(init.c_str(), repoPath, 0);
        return false;
    }
    PyObject* result = PyEval_EvalCode(code, dict, dict);
    Py_DECREF(code);
    if (!result) {
        _PyTraceback_Add(init.c_str(), repoPath, 0);
        return false;
    }
    Py_DECREF(result);
    return true;
}

bool ImportNames(PyObject* dict, const char* module, std::initializer_list<const char*> names)
{
    PyObject* mod = PyImport_ImportModule(module);
    if (!mod) {
        return false;
    }
    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(mod, name);
        if (!value || PyDict_SetItemString(dict, name, value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(mod);
            return false;
        }
        Py_DECREF(value);
    }
    Py_DECREF(mod);
    return true;
}
}
