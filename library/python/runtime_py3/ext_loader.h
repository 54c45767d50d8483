#pragma once

// Extension modules stored as resources: the shared object of a module is
// kept in the resource store (key "py/so/" + module name) and its entry in the
// interpreter's table of built-in modules loads it on first import: the bytes
// go to an anonymous memory file (memfd_create; straight from the executable's
// data when stored without compression), which is opened with dlopen
// through /proc/self/fd/N, and the module's PyInit_<name> runs with the
// package context of its dotted name. Single- and multi-phase initialisation
// both work, since the interpreter treats the result as a built-in module's.
//
// Called by the interpreter under its lock. Each shared object is loaded once:
// the loader keeps the open memory files and the init function of every
// object it loaded, and a later call for the same key runs that function again.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace NPyRuntime {
// Loads the shared object stored under resourceKey (unless loaded already)
// and returns what its init function returns (a module or a module
// definition), or null with ImportError set. The init function is initName, or PyInit_<last component
// of fullName> when it is null.
PyObject* LoadEmbeddedExtension(const char* fullName, const char* resourceKey, const char* initName = nullptr);
}
