// The built-in module library.python.symbols.module.syms: its attribute
// syms maps "library|symbol" to the address of every entry of the native
// symbol registry, in registration order; load(library) loads the library of a
// table whose entries load it on first call, and raises OSError when it cannot.

#include <library/python/capi/capi.h>
#include <library/python/symbols/registry/syms.h>

#include <string>

namespace {
PyObject* Load(PyObject*, PyObject* arg)
{
    const char* library = PyUnicode_AsUTF8(arg);
    if (!library) {
        return nullptr;
    }
    if (const char* reason = NPrivate::LoadTable(library)) {
        PyErr_Format(PyExc_OSError, "cannot load the library of table %s: %s", library, reason);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef Methods[] = {
    {"load", Load, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef Definition = {
    PyModuleDef_HEAD_INIT,
    "syms",
    nullptr,
    -1,
    Methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
}

extern "C" PyObject* PyInit_7library6python7symbols6module4syms()
{
    using NPyCapi::TPyRef;
    TPyRef module(PyModule_Create(&Definition));
    TPyRef dict(module ? PyDict_New() : nullptr);
    if (!dict) {
        return nullptr;
    }
    bool ok = true;
    auto add = [&](const char* lib, const char* name, void* address) {
        if (!ok) {
            return;
        }
        std::string key = std::string(lib) + "|" + name;
        TPyRef value(PyLong_FromVoidPtr(address));
        ok = value && PyDict_SetItemString(dict.Get(), key.c_str(), value.Get()) == 0;
    };
    auto cb = NPrivate::MakeTCB(add);
    NPrivate::ForEachSymbol(cb);
    if (!ok || PyModule_AddObjectRef(module.Get(), "syms", dict.Get()) < 0) {
        return nullptr;
    }
    return module.Release();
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
