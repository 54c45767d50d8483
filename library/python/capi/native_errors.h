#pragma once

// Native exceptions turned into Python ones: the one table of the tree's native
// modules, so that a C++ failure reads the same from every module.
//
//   std::bad_alloc                              MemoryError
//   std::bad_cast, std::bad_typeid              TypeError
//   std::domain_error, std::invalid_argument    ValueError
//   std::ios_base::failure                      OSError
//   std::out_of_range                           IndexError
//   std::overflow_error                         OverflowError
//   std::range_error, std::underflow_error      ArithmeticError
//   any other std::exception                    RuntimeError
//   anything else                               RuntimeError "Unknown exception"
//
// Every exception but the last carries what() as its message; MemoryError carries
// it only when the module asks for it (EBadAllocText::What), otherwise it is the
// interpreter's own out-of-memory error, without text. A Python exception that is
// already pending when the native one arrives is its cause and stays as it is.
//
// GIL: held by the calling thread.
//
//   PyObject* Find(PyObject*, PyObject* arg)
//   {
//       return NPyCapi::Guarded([&] { return PyLong_FromSize_t(Lookup(arg)); });
//   }

#include "capi.h"

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace NPyCapi {
enum class EBadAllocText
{
    None, // MemoryError()
    What, // MemoryError(what())
};

// Sets the Python exception for the native exception being handled; call it only
// from a catch block.
inline void SetErrorFromNative(EBadAllocText badAlloc = EBadAllocText::None) noexcept
{
    if (PyErr_Occurred()) {
        return;
    }
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        if (badAlloc == EBadAllocText::What) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } else {
            PyErr_NoMemory();
        }
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Runs func() (returning a new reference or null with the error set); a native
// exception becomes a Python one and gives null.
template <class TFunc>
PyObject* Guarded(TFunc&& func, EBadAllocText badAlloc = EBadAllocText::None) noexcept
{
    try {
        return func();
    } catch (...) {
        SetErrorFromNative(badAlloc);
        return nullptr;
    }
}

// Runs native code that returns nothing; false with a Python exception set when it
// threw.
template <class TFunc>
bool CallNative(TFunc&& func, EBadAllocText badAlloc = EBadAllocText::None) noexcept
{
    try {
        func();
        return true;
    } catch (...) {
        SetErrorFromNative(badAlloc);
        return false;
    }
}
}
