// The interpreter's start and end of its deep-frozen modules, for the copy of its
// library that tools/py_embed/lazy_frozen.py writes. The interpreter's own start
// interns the strings of every one of their code objects, and its end resets every
// one of them, touching all their static data, while a program whose modules come
// from its resources imports three of them (the import bootstrap and zipimport). Here
// a module is made ready when its code is first asked for, and only the modules made
// ready are reset.

#include "lazy_frozen.h"

// The interpreter's handling of static code objects and strings.
int _PyStaticCode_InternStrings(PyCodeObject* co);
void _PyStaticCode_Dealloc(PyCodeObject* co);
void _PyStaticUnicode_Dealloc(PyObject* op);

// The bounds of the deep-frozen objects, added to the library's copy by the tool.
extern char _k_deepfreeze_data_begin[];
extern char _k_deepfreeze_data_end[];

// Interns the strings of the code and of every code object nested in it, inner ones
// first, as the interpreter's own start does for each of them.
static int Prepare(PyCodeObject* code)
{
    PyObject* consts = code->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(item) && Prepare((PyCodeObject*)item) < 0) {
            return -1;
        }
    }
    return _PyStaticCode_InternStrings(code);
}

PyObject* KDeepFrozenCode(struct KDeepFrozenModule* module)
{
    PyObject* code = module->Get();
    if (!module->Ready) {
        if (Prepare((PyCodeObject*)code) < 0) {
            Py_DECREF(code);
            return NULL;
        }
        module->Ready = 1;
    }
    return code;
}

int _Py_Deepfreeze_Init(void)
{
    return 0;
}

static int IsDeepFrozen(PyObject* op)
{
    return (char*)op >= _k_deepfreeze_data_begin && (char*)op < _k_deepfreeze_data_end;
}

// Frees what the interpreter cached with the static strings in the value: a string
// itself, or the items of a static tuple of constants (the static code keeps frozen
// sets as tuples too). Objects made at run time, among them the strings that interning
// put in the place of static ones, are not the modules' to reset.
static void ResetStrings(PyObject* value)
{
    if (!IsDeepFrozen(value)) {
        return;
    }
    if (PyUnicode_CheckExact(value)) {
        _PyStaticUnicode_Dealloc(value);
    } else if (PyTuple_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
            ResetStrings(PyTuple_GET_ITEM(value, i));
        }
    }
}

// Returns the code and every code object nested in it to the state they were built
// in, with their strings, as the interpreter's own end does for each of them.
static void Reset(PyCodeObject* code)
{
    PyObject* consts = code->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject* item = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(item)) {
            Reset((PyCodeObject*)item);
        } else {
            ResetStrings(item);
        }
    }
    _PyStaticCode_Dealloc(code);
    ResetStrings(code->co_names);
    ResetStrings(code->co_localsplusnames);
    ResetStrings(code->co_filename);
    ResetStrings(code->co_name);
    ResetStrings(code->co_qualname);
}

void _Py_Deepfreeze_Fini(void)
{
    for (size_t i = 0; i < KDeepFrozenModuleCount; ++i) {
        struct KDeepFrozenModule* module = &KDeepFrozenModules[i];
        if (module->Ready) {
            PyObject* code = module->Get();
            Reset((PyCodeObject*)code);
            Py_DECREF(code);
            module->Ready = 0;
        }
    }
}
