#pragma once

// The interpreter's deep-frozen modules (its own static code objects: the import
// bootstrap, zipimport and a few standard modules) made ready when each is first
// imported, instead of all of them at every start. The programs link a copy of the
// interpreter's library whose getters of these modules are renamed
// (tools/py_embed/lazy_frozen.py); the unit that tool generates defines the getters
// under their own names over a table of KDeepFrozenModule, and lazy_frozen.c the
// interpreter's start and end of them.

#include <Python.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KDeepFrozenModule
{
    PyObject* (*Get)(void); // the renamed getter: a new reference to the module's code
    int Ready; // strings interned since the interpreter started
};

// The generated table, one entry per getter of the library.
extern struct KDeepFrozenModule KDeepFrozenModules[];
extern const size_t KDeepFrozenModuleCount;

// What the generated getters return: the module's code, made ready first if it is not;
// nullptr with an exception set when that fails.
PyObject* KDeepFrozenCode(struct KDeepFrozenModule* module);

#ifdef __cplusplus
}
#endif
