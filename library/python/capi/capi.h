#pragma once

// CPython C-API glue shared by the tree's native Python modules: TPyRef (owns
// one reference), TFetchedError (the pending exception held aside),
// ModuleGlobal (a module global looked up at each call) and TOneInterpreterGuard
// (keeps a module in the one interpreter that first creates it) and
// NewModuleFromSpec (a module object made as the import system makes one for a
// spec). Include this
// header in place of <Python.h>: it defines PY_SSIZE_T_CLEAN before it.
//
// Ownership: a TPyRef is built from a new reference only (what most API calls
// return); for a borrowed one pass Py_NewRef(obj). Release() hands it on.
//
// GIL: everything here runs with the interpreter lock held by the calling
// thread, the destructors included: a TPyRef or TFetchedError that still owns
// something must go out of scope under the lock and before the interpreter is
// finalised (so never as a static object).
//
//   TPyRef name(PyObject_GetAttrString(spec, "name")); // owns the new reference
//   if (!name) {
//       return nullptr;                                 // the error is set
//   }
//   return PyModule_NewObject(name.Get());              // name is dropped on return

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

namespace NPyCapi {
// Owns one strong reference, or nothing. Constructed from a new reference (what
// most API calls return, null on failure): it takes that reference over and drops
// it when destroyed. Get() lends it; Release() hands it to the caller (to return
// it, or to an API call that steals it). Movable, not copyable.
class TPyRef
{
public:
    TPyRef() noexcept = default;
    explicit TPyRef(PyObject* newReference) noexcept
        : Obj_(newReference)
    {
    }
    TPyRef(TPyRef&& other) noexcept
        : Obj_(other.Release())
    {
    }
    TPyRef& operator=(TPyRef&& other) noexcept
    {
        Reset(other.Release());
        return *this;
    }
    TPyRef(const TPyRef&) = delete;
    TPyRef& operator=(const TPyRef&) = delete;
    ~TPyRef()
    {
        Py_XDECREF(Obj_);
    }

    PyObject* Get() const noexcept
    {
        return Obj_;
    }
    PyObject* Release() noexcept
    {
        return std::exchange(Obj_, nullptr);
    }
    // Takes newReference over and drops the reference held before.
    void Reset(PyObject* newReference = nullptr) noexcept
    {
        // The old object goes last: its destruction may run code that looks here.
        PyObject* old = std::exchange(Obj_, newReference);
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept
    {
        return Obj_ != nullptr;
    }

private:
    PyObject* Obj_ = nullptr;
};

// The pending exception, taken out of the interpreter and normalised (an
// exception instance as Value(), its traceback or null as Traceback()): while
// it is held the interpreter has no pending error, so API calls may run. All
// three are null when nothing was pending. Restore() makes it pending again;
// otherwise the destructor drops it.
class TFetchedError
{
public:
    TFetchedError() noexcept
    {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (type) {
            PyErr_NormalizeException(&type, &value, &traceback);
        }
        Type_.Reset(type);
        Value_.Reset(value);
        Traceback_.Reset(traceback);
    }
    TFetchedError(const TFetchedError&) = delete;
    TFetchedError& operator=(const TFetchedError&) = delete;

    explicit operator bool() const noexcept
    {
        return static_cast<bool>(Type_);
    }
    PyObject* Type() const noexcept
    {
        return Type_.Get();
    }
    PyObject* Value() const noexcept
    {
        return Value_.Get();
    }
    PyObject* Traceback() const noexcept
    {
        return Traceback_.Get();
    }
    // Makes the exception pending again; this object holds nothing afterwards.
    void Restore() noexcept
    {
        PyErr_Restore(Type_.Release(), Value_.Release(), Traceback_.Release());
    }

private:
    TPyRef Type_;
    TPyRef Value_;
    TPyRef Traceback_;
};

// An integer argument as the native modules' argument parsing reads it: an int as
// it is, anything else through its __int__ ("an integer is required" when it has
// none; an __int__ that returns a strict subclass of int is accepted with the
// interpreter's DeprecationWarning). A new reference, or null with an exception set.
inline TPyRef IntArgument(PyObject* obj)
{
    if (PyLong_Check(obj)) {
        return TPyRef(Py_NewRef(obj));
    }
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return TPyRef();
    }
    TPyRef number(nb->nb_int(obj));
    if (!number || PyLong_CheckExact(number.Get())) {
        return number;
    }
    if (!PyLong_Check(number.Get())) {
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
            Py_TYPE(number.Get())->tp_name);
        return TPyRef();
    }
    if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
            "__int__ returned non-int (type %.200s).  The ability to return an instance "
            "of a strict subclass of int is deprecated, and may be removed in a future "
            "version of Python.",
            Py_TYPE(number.Get())->tp_name) < 0) {
        return TPyRef();
    }
    return number;
}

// The module global `name` (borrowed), looked up at each call so that code which
// rebinds it is followed; null with NameError when the module has no such global.
inline PyObject* ModuleGlobal(PyObject* module, const char* name)
{
    PyObject* value = PyDict_GetItemString(PyModule_GetDict(module), name);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return value;
}

// Binds a module to the interpreter that first creates it: a static object of
// the module's unit, entered from the module's creation function. Native state
// of such a module lives once per process, so a second interpreter must not get
// the module. The interpreter lock serialises Enter().
class TOneInterpreterGuard
{
public:
    constexpr TOneInterpreterGuard() noexcept = default;

    // True in the first interpreter that enters (and whenever it enters again);
    // false with ImportError set in any other interpreter.
    bool Enter() noexcept
    {
        const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id < 0) {
            return false;
        }
        if (InterpreterId_ < 0) {
            InterpreterId_ = id;
        } else if (InterpreterId_ != id) {
            PyErr_SetString(PyExc_ImportError,
                "Interpreter change detected - this module can only be loaded into one interpreter per process.");
            return false;
        }
        return true;
    }

private:
    int64_t InterpreterId_ = -1;
};

// A new module named after the import spec, with the attributes the import system
// copies from a spec: __loader__, __file__, __package__ and, unless None, __path__. A
// spec lacking one of them leaves it out; any other error is returned (null, set).
inline PyObject* NewModuleFromSpec(PyObject* spec)
{
    TPyRef name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    TPyRef module(PyModule_NewObject(name.Get()));
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.Get());
    static const struct
    {
        const char* From;
        const char* To;
        bool SkipNone;
    } attrs[] = {
        {"loader", "__loader__", false},
        {"origin", "__file__", false},
        {"parent", "__package__", false},
        {"submodule_search_locations", "__path__", true},
    };
    for (const auto& a : attrs) {
        TPyRef value(PyObject_GetAttrString(spec, a.From));
        if (!value) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                continue;
            }
            return nullptr;
        }
        if (!(a.SkipNone && value.Get() == Py_None) && PyDict_SetItemString(dict, a.To, value.Get()) < 0) {
            return nullptr;
        }
    }
    return module.Release();
}
}
