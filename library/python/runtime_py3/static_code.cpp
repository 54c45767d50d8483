#include "static_code.h"

#include <cstring>

// The interpreter's handling of its own static code objects.
extern "C" int _PyStaticCode_InternStrings(PyCodeObject* co);
extern "C" void _PyStaticCode_Dealloc(PyCodeObject* co);

namespace NPyRuntime {
namespace {
// Constant-initialised: the groups register during static initialisation.
TStaticCodeRegistration* First = nullptr;
TStaticCodeRegistration* Last = nullptr;
bool AtExitRegistered = false;

// Whether running the code has changed it: counted calls, specialised instructions,
// or made one of the things the interpreter keeps with the code.
bool Touched(const PyCodeObject* code, int initialWarmup)
{
    return code->co_warmup != initialWarmup || code->_co_code || code->co_extra || code->co_weakreflist ||
        code->_co_linearray;
}

// After the interpreter has finished: the code objects return to the state they were
// built in (no specialised instructions, no cached copies), ready for an interpreter
// started afresh, whose strings are interned again. Most of the code never ran and
// is left as it is. The frozen sets are kept.
void ResetStaticCode()
{
    for (TStaticCodeRegistration* reg = First; reg; reg = reg->Next) {
        for (size_t i = 0; i < reg->Group->Count; ++i) {
            KStaticCodeModule& module = reg->Group->Modules[i];
            if (!module.Ready) {
                continue;
            }
            for (size_t j = 0; j < module.CodeCount; ++j) {
                PyCodeObject* code = module.Codes[j];
                if (Touched(code, reg->Group->InitialWarmup)) {
                    // A weak reference still alive now outlived the interpreter: clearing
                    // it would run Python code, which nothing can any more.
                    code->co_weakreflist = nullptr;
                    _PyStaticCode_Dealloc(code);
                }
            }
            module.Ready = 0;
        }
    }
    AtExitRegistered = false;
}

bool Prepare(KStaticCodeModule& module)
{
    if (!AtExitRegistered) {
        if (Py_AtExit(ResetStaticCode) < 0) {
            PyErr_SetString(PyExc_RuntimeError, "no room for the exit function of the static code");
            return false;
        }
        AtExitRegistered = true;
    }
    for (size_t i = 0; i < module.SetCount; ++i) {
        const KStaticFrozenSet& set = module.Sets[i];
        if (*set.Slot) {
            continue;
        }
        PyObject* made = PyFrozenSet_New(set.Items);
        if (!made) {
            return false;
        }
        *set.Slot = made;
    }
    for (size_t i = 0; i < module.CodeCount; ++i) {
        if (_PyStaticCode_InternStrings(module.Codes[i]) < 0) {
            return false;
        }
    }
    module.Ready = 1;
    return true;
}
}

TStaticCodeRegistration::TStaticCodeRegistration(KStaticCodeGroup* group) noexcept
    : Group(group)
{
    if (Last) {
        Last->Next = this;
    } else {
        First = this;
    }
    Last = this;
}

PyObject* FindStaticCode(const char* name, size_t size)
{
    for (TStaticCodeRegistration* reg = First; reg; reg = reg->Next) {
        for (size_t i = 0; i < reg->Group->Count; ++i) {
            KStaticCodeModule& module = reg->Group->Modules[i];
            if (std::strlen(module.Name) != size || std::memcmp(module.Name, name, size) != 0) {
                continue;
            }
            if (!module.Ready && !Prepare(module)) {
                return nullptr;
            }
            return Py_NewRef(module.Code);
        }
    }
    return nullptr;
}
}
