#pragma once

// The few Python C-API helpers the type-info bindings need: an owning reference
// and the guard that keeps the module in one interpreter. Kept together so that
// they can give way to a shared set of helpers.

#include <Python.h>

#include <cstdint>

namespace NTypeInfoPy {

// Owns one reference (or none).
class TPyRef
{
public:
    TPyRef() noexcept = default;

    explicit TPyRef(PyObject* obj) noexcept
        : Obj_(obj)
    {
    }

    TPyRef(const TPyRef&) = delete;
    TPyRef& operator=(const TPyRef&) = delete;

    TPyRef(TPyRef&& other) noexcept
        : Obj_(other.Release())
    {
    }

    TPyRef& operator=(TPyRef&& other) noexcept
    {
        Reset(other.Release());
        return *this;
    }

    ~TPyRef()
    {
        Py_XDECREF(Obj_);
    }

    // A new reference to a borrowed object.
    static TPyRef Borrow(PyObject* obj) noexcept
    {
        Py_XINCREF(obj);
        return TPyRef(obj);
    }

    PyObject* Get() const noexcept
    {
        return Obj_;
    }

    PyObject* Release() noexcept
    {
        PyObject* obj = Obj_;
        Obj_ = nullptr;
        return obj;
    }

    void Reset(PyObject* obj = nullptr) noexcept
    {
        PyObject* old = Obj_;
        Obj_ = obj;
        Py_XDECREF(old);
    }

    explicit operator bool() const noexcept
    {
        return Obj_ != nullptr;
    }

private:
    PyObject* Obj_ = nullptr;
};

// Records the first interpreter that loads the module; false (with ImportError set)
// for any other one.
inline bool CheckSingleInterpreter()
{
    static int64_t mainInterpreterId = -1;
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (mainInterpreterId == -1) {
        mainInterpreterId = current;
        return current != -1;
    }
    if (mainInterpreterId != current) {
        PyErr_SetString(PyExc_ImportError,
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return false;
    }
    return true;
}

} // namespace NTypeInfoPy
