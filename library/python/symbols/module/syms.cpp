// The built-in module library.python.symbols.module.syms: its attribute
// syms maps "library|symbol" to the address of every entry of the native
// symbol registry, in registration order.

#include <library/python/symbols/registry/syms.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace {
PyModuleDef Definition = {
    PyModuleDef_HEAD_INIT,
    "syms",
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
}

extern "C" PyObject* PyInit_7library6python7symbols6module4syms()
{
    PyObject* module = PyModule_Create(&Definition);
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyDict_New();
    if (!dict) {
        Py_DECREF(module);
        return nullptr;
    }
    bool ok = true;
    auto add = [&](const char* lib, const char* name, void* address) {
        if (!ok) {
            return;
        }
        std::string key = std::string(lib) + "|" + name;
        PyObject* value = PyLong_FromVoidPtr(address);
        if (!value || PyDict_SetItemString(dict, key.c_str(), value) < 0) {
            ok = false;
        }
        Py_XDECREF(value);
    };
    auto cb = NPrivate::MakeTCB(add);
    NPrivate::ForEachSymbol(cb);
    if (!ok || PyModule_AddObject(module, "syms", dict) < 0) {
        Py_DECREF(dict);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

namespace {
struct TRegistrar
{
    TRegistrar()
    {
        PyImport_AppendInittab("library.python.symbols.module.syms", PyInit_7library6python7symbols6module4syms);
    }
} Registrar;
}
