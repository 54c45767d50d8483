#pragma once

// The imports of built-in modules that call functions of lazily linked libraries
// (lazy_link.h). Such a module's entry in the interpreter's table of built-in modules
// is pointed at a wrapper that first loads those libraries and looks up every function
// the module calls (tools/py_embed/lazy_link.py lists them from the module's object),
// so that a library that cannot be loaded, or lacks one of them, fails the import with
// ImportError and not the process at the first call.

#include <library/python/runtime_py3/main/lazy_link.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

// The functions `Indices[0, Count)` of one library that a module calls.
struct KLazyLinkNeed
{
    struct KLazyLinkedLibrary* Library;
    const size_t* Indices;
    size_t Count;
};

struct KLazyLinkModule
{
    const char* Name;
    PyObject* (*Init)(void); // the module's own initialisation function
    PyObject* (*Guarded)(void); // calls KLazyLinkImport with this entry
    const struct KLazyLinkNeed* Needs;
    size_t NeedCount;
};

// Looks up every function the module needs: when one cannot be had, sets ImportError
// "cannot load module <name>: <reason>" (its name the module's) and returns null;
// otherwise returns what the module's own initialisation returns.
PyObject* KLazyLinkImport(const struct KLazyLinkModule* module);

// Points the built-in entries of the modules at their Guarded functions. Called before
// the interpreter starts; entries added to the table later are copied with the change.
void KLazyLinkGuardImports(const struct KLazyLinkModule* modules, size_t count);

#ifdef __cplusplus
}
#endif
