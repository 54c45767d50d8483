// Table "python": functions of the embedded interpreter.

#include <library/python/symbols/registry/syms.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

BEGIN_SYMS("python")
SYM(PyObject_GetBuffer)
SYM(PyBuffer_Release)
SYM(PyCell_New)
SYM(Py_DecRef)
SYM(Py_IncRef)
END_SYMS()
