#pragma once

// The Python C-API helpers of this module beyond the shared ones (library/python/capi):
// the translation of native exceptions and the argument binding with the interpreter's
// messages. Everything here runs with the
// interpreter lock held.

#include <library/python/capi/capi.h>

#include <Python.h>

#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace NMeldrinPy {
using NPyCapi::TPyRef;

// Sets the Python exception that matches the native exception being handled.
inline void SetPythonErrorFromNative() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_IOError, e.what());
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

// Runs native code; false with a Python exception set when it threw.
template <class TFunc>
bool CallNative(TFunc&& func) noexcept
{
    try {
        func();
        return true;
    } catch (...) {
        SetPythonErrorFromNative();
        return false;
    }
}

// Binds positional and keyword arguments to `names` (borrowed references into
// `values`, which start null); the first `required` are required. Messages as the
// interpreter words them.
inline bool BindArguments(const char* function, PyObject* args, PyObject* kwargs, const char* const* names,
    Py_ssize_t count, Py_ssize_t required, PyObject** values)
{
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    auto countError = [&](const char* bound, Py_ssize_t expected) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, bound,
            expected, expected == 1 ? "" : "s", given);
        return false;
    };
    if (given > count) {
        return countError(required == count ? "exactly" : "at most", count);
    }
    for (Py_ssize_t i = 0; i < given; ++i) {
        values[i] = PyTuple_GET_ITEM(args, i);
    }
    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
                return false;
            }
            Py_ssize_t index = 0;
            while (index < count && PyUnicode_CompareWithASCIIString(key, names[index]) != 0) {
                ++index;
            }
            if (index == count) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
                return false;
            }
            if (values[index]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function, key);
                return false;
            }
            values[index] = value;
        }
    }
    for (Py_ssize_t i = 0; i < required; ++i) {
        if (!values[i]) {
            return countError(required == count ? "exactly" : "at least", required);
        }
    }
    return true;
}
}
