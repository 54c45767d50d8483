#pragma once

// Code of modules compiled into the program as static objects of the interpreter's
// own layout (tools/py_embed/static_code.py writes them): the resource importer
// runs them instead of unmarshalling the stored code. The tables are C, shared by
// the generated units and the importer.

#include <Python.h>

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A frozen set among the constants: made from its items when the module is first
// looked up, as its items' hashes differ from process to process.
struct KStaticFrozenSet
{
    PyObject** Slot;
    PyObject* Items;
};

struct KStaticCodeModule
{
    const char* Name; // the module's name, "<package>.__init__" for a package
    PyObject* Code;
    PyCodeObject* const* Codes; // every code object of the module, nested ones first
    size_t CodeCount;
    const struct KStaticFrozenSet* Sets;
    size_t SetCount;
    int Ready; // strings interned and sets made since the interpreter started
};

struct KStaticCodeGroup
{
    struct KStaticCodeModule* Modules;
    size_t Count;
    int InitialWarmup; // the counter of calls before specialisation that code starts with
};

#ifdef __cplusplus
}

namespace NPyRuntime {
// Enters a group's table in the list the importer searches (from the groups'
// generated units, during static initialisation).
struct TStaticCodeRegistration
{
    explicit TStaticCodeRegistration(KStaticCodeGroup* group) noexcept;

    KStaticCodeGroup* const Group;
    TStaticCodeRegistration* Next = nullptr;
};

// A new reference to the static code of the module (dotted name, "<package>.__init__"
// for a package), or nullptr: with an exception set on failure, without when the
// program has no static code of it.
PyObject* FindStaticCode(const char* name, size_t size);
}
#endif
