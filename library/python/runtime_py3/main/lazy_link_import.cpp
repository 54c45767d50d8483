/*
 * Resolves the lazily linked functions a module needs before its Init runs, stopping at the first
 * failure; a pass over the built-in table routes imports through that check.
 */
#include "lazy_link_import.h"

#include <cstring>

PyObject* KLazyLinkImport(const KLazyLinkModule* module)
{
    for (size_t i = 0; i < module->NeedCount; ++i) {
        const KLazyLinkNeed& need = module->Needs[i];
        for (size_t j = 0; j < need.Count; ++j) {
            char error[1024];
            // A successful lookup also fills the function's slot, so later calls bypass the stub.
            if (!KLazyLinkFind(need.Library, need.Indices[j], error, sizeof(error))) {
                PyObject* message = PyUnicode_FromFormat("cannot load module %s: %s", module->Name, error);
                PyObject* name = PyUnicode_FromString(module->Name);
                if (message && name) {
                    PyErr_SetImportError(message, name, nullptr);
                }
                Py_XDECREF(message);
                Py_XDECREF(name);
                return nullptr;
            }
        }
    }
    return module->Init();
}

void KLazyLinkGuardImports(const KLazyLinkModule* modules, size_t count)
{
    for (_inittab* entry = PyImport_Inittab; entry->name; ++entry) {
        for (size_t i = 0; i < count; ++i) {
            // Both must match: the same Init listed under another name keeps its unguarded entry.
            if (entry->initfunc == modules[i].Init && strcmp(entry->name, modules[i].Name) == 0) {
                entry->initfunc = modules[i].Guarded;
            }
        }
    }
}
