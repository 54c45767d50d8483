#pragma once

// Binding a native function's positional and keyword arguments to its parameters,
// with the TypeError texts of the interpreter:
//   "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//       ("exactly", "at least" or "at most"),
//   "%s() got an unexpected keyword argument '%U'",
//   "%s() got multiple values for keyword argument '%U'",
//   "%.200s() keywords must be strings".
//
// A call with several faults reports one; which one is the signature's Order:
// - KeywordsFirst (the interpreter's order): a keyword that is not a string, unknown
//   or given positionally too, in the keywords' order; then a missing argument,
//   counting the positional arguments as given;
// - MissingFirst (the order of generated extension modules): the first missing
//   argument, counting the arguments before it as given; then the keywords.
//
// GIL: held by the calling thread.
//
//   const char* const names[] = {"key", "value"};
//   const NPyCapi::TArgumentSignature signature{"make_pair", names, 2, 2};
//   PyObject* values[2] = {}; // borrowed; defaults may be put here first
//   if (!NPyCapi::BindArguments(signature, args, kwargs, values)) {
//       return nullptr;
//   }

#include "capi.h"

namespace NPyCapi {
enum class EArgumentErrorOrder
{
    KeywordsFirst,
    MissingFirst,
};

struct TArgumentSignature
{
    const char* Name; // the function's name in the messages
    const char* const* Params; // Max names
    Py_ssize_t Required; // the first Required parameters have no default
    Py_ssize_t Max;
    EArgumentErrorOrder Order = EArgumentErrorOrder::KeywordsFirst;
};

namespace NPrivate {
inline bool CountError(const TArgumentSignature& signature, Py_ssize_t given)
{
    const bool tooFew = given < signature.Required;
    const char* qualifier = signature.Required == signature.Max ? "exactly" : (tooFew ? "at least" : "at most");
    const Py_ssize_t number = tooFew ? signature.Required : signature.Max;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", signature.Name,
        qualifier, number, number == 1 ? "" : "s", given);
    return false;
}

// The parameter index of a keyword, -1 when unknown; false with TypeError set when
// the keyword is not a string.
inline bool FindKeyword(const TArgumentSignature& signature, PyObject* key, Py_ssize_t* index)
{
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", signature.Name);
        return false;
    }
    *index = -1;
    for (Py_ssize_t i = 0; i < signature.Max; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, signature.Params[i]) == 0) {
            *index = i;
            break;
        }
    }
    return true;
}

// The error of a keyword that names no parameter after the positional ones (index
// -1: none at all).
inline bool KeywordError(const TArgumentSignature& signature, PyObject* key, Py_ssize_t index)
{
    if (index >= 0) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", signature.Name, key);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.Name, key);
    }
    return false;
}
}

// Fills values[0..Max) with borrowed references from args (a tuple) and kwargs (a
// dict or null); a parameter that is not given keeps what values held. False with
// TypeError set when the call does not fit the signature.
inline bool BindArguments(const TArgumentSignature& signature, PyObject* args, PyObject* kwargs, PyObject** values)
{
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > signature.Max) {
        return NPrivate::CountError(signature, positional);
    }
    for (Py_ssize_t i = 0; i < positional; ++i) {
        values[i] = PyTuple_GET_ITEM(args, i);
    }
    const Py_ssize_t keywords = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    Py_ssize_t index = -1;
    if (keywords == 0 || signature.Order == EArgumentErrorOrder::KeywordsFirst) {
        // Keys are unique, so each keyword fills a parameter of its own.
        Py_ssize_t requiredByKeyword = 0;
        while (keywords > 0 && PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!NPrivate::FindKeyword(signature, key, &index)) {
                return false;
            }
            if (index < positional) {
                return NPrivate::KeywordError(signature, key, index);
            }
            values[index] = value;
            requiredByKeyword += index < signature.Required ? 1 : 0;
        }
        if (positional + requiredByKeyword < signature.Required) {
            return NPrivate::CountError(signature, positional);
        }
        return true;
    }
    Py_ssize_t used = 0;
    for (Py_ssize_t i = positional; i < signature.Max; ++i) {
        if (PyObject* named = PyDict_GetItemString(kwargs, signature.Params[i])) {
            values[i] = named;
            ++used;
        } else if (i < signature.Required) {
            return NPrivate::CountError(signature, i);
        }
    }
    if (used == keywords) {
        return true;
    }
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!NPrivate::FindKeyword(signature, key, &index)) {
            return false;
        }
        if (index < positional) {
            return NPrivate::KeywordError(signature, key, index);
        }
    }
    return true;
}
}
