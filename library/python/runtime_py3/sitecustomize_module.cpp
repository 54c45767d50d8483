// The built-in module sitecustomize, which site imports while the
// interpreter initialises: its body (sitecustomize.py, stored among the
// resources) hooks the stored distribution metadata into importlib.metadata.

#include "builtin_body.h"

namespace {
NPyRuntime::TBuiltinModuleState State("sitecustomize");

PyObject* SiteCreate(PyObject* spec, PyModuleDef*)
{
    return State.Create(spec);
}

int SiteExec(PyObject* module)
{
    int started = State.BeginExec(module);
    if (started != 0) {
        return started < 0 ? -1 : 0;
    }
    bool ok = NPyRuntime::RunStoredBody(PyModule_GetDict(module), "library/python/runtime_py3/sitecustomize.py",
        "sitecustomize");
    State.EndExec(ok);
    return ok ? 0 : -1;
}

PyModuleDef_Slot Slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(SiteCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(SiteExec)},
    {0, nullptr},
};

PyModuleDef Definition = {
    PyModuleDef_HEAD_INIT,
    "sitecustomize",
    nullptr,
    0,
    nullptr,
    Slots,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* InitSitecustomize()
{
    return PyModuleDef_Init(&Definition);
}

struct TRegistrar
{
    TRegistrar()
    {
        PyImport_AppendInittab("sitecustomize", InitSitecustomize);
    }
} Registrar;
}
