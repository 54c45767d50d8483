#pragma once

// Helpers shared by the native Python modules: argument taking, interpreter-lock
// guards, module-attribute lookup and the small object conversions (references are
// owned by NPyCapi::TPyRef). Everything but the two lock guards runs with the
// interpreter lock held. A failing helper leaves (or sets) the Python error and throws Py::Exception
// (or one of its PyCXX subclasses); the module's dispatchers hand it to Python.

#include <library/python/capi/capi.h>

#include "pycxx.h"

#include <zr/zr/core/misc/error.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

using NPyCapi::TPyRef;

//! Throws the Python error that is pending.
[[noreturn]] void ThrowPythonError();

//! The reference itself, or the pending Python error thrown when it is null.
inline PyObject* CheckNew(PyObject* object)
{
    if (!object) [[unlikely]] {
        ThrowPythonError();
    }
    return object;
}

//! A callable handle on a Python class; None until a class is assigned.
class TPythonClassObject
    : public Py::Callable
{
public:
    TPythonClassObject();
    explicit TPythonClassObject(PyTypeObject* type);
};

//! The process-wide value of `slot`, made by `make` on first use and kept. Guarded by
//! the interpreter lock only, not by a C++ one-time guard: making it may run Python
//! code, which lets other threads in, and a thread blocked on a C++ guard while it
//! holds the interpreter lock would deadlock. Two threads may both make it; one copy
//! is then dropped unused (its references leak, once).
template <class T, class TMake>
const T& GetOrMakeUnderGil(T*& slot, TMake make)
{
    if (!slot) {
        T* made = new T(make());
        if (!slot) {
            slot = made;
        } else {
            delete made;
        }
    }
    return *slot;
}

//! True for the names of UTF-8 that the interpreter decodes with its fast path.
bool IsUtf8Encoding(const std::optional<TString>& encoding);

////////////////////////////////////////////////////////////////////////////////

//! Takes the named argument: its keyword when given, else the next positional one.
Py::Object ExtractArgument(Py::Tuple& args, Py::Dict& kwargs, const char* name);
//! True when the keyword is given or any positional argument is left.
bool HasArgument(const Py::Tuple& args, const Py::Dict& kwargs, const char* name);
//! Fails when anything is left.
void ValidateArgumentsEmpty(const Py::Tuple& args, const Py::Dict& kwargs);
//! The argument's truth as Python's `bool()` gives it; its error is raised.
bool TruthValue(const Py::Object& object);

////////////////////////////////////////////////////////////////////////////////

//! Takes the interpreter lock (on any thread) for its scope.
class TGilGuard
{
public:
    TGilGuard();
    ~TGilGuard();
    TGilGuard(const TGilGuard&) = delete;
    TGilGuard& operator=(const TGilGuard&) = delete;

private:
    PyGILState_STATE State_;
    uint64_t ThreadId_;
};

//! Releases the interpreter lock for its scope; must be made under the lock.
class TReleaseAcquireGilGuard
{
public:
    TReleaseAcquireGilGuard();
    ~TReleaseAcquireGilGuard();
    TReleaseAcquireGilGuard(const TReleaseAcquireGilGuard&) = delete;
    TReleaseAcquireGilGuard& operator=(const TReleaseAcquireGilGuard&) = delete;

private:
    PyThreadState* State_;
    uint64_t ThreadId_;
};

////////////////////////////////////////////////////////////////////////////////

//! A new reference to the module's attribute, or null (no error set) when it lacks it.
TPyRef FindModuleAttribute(const TString& moduleName, const TString& attributeName);
TPyRef GetModuleAttribute(const TString& moduleName, const TString& attributeName);
TPyRef FindKsonTypeClass(const TString& name);
TPyRef GetKsonTypeClass(const TString& name);

//! Instantiates the error class with message (bytes), code 1 and the inner errors
//! (an empty list for None) and makes it the pending exception.
Py::Exception CreateError(const Py::Callable& errorClass, const TString& message, const Py::Object& innerErrors);
Py::Exception CreateKsonError(const TString& message, const Py::Object& innerErrors);
Py::Exception CreateKsonError(const TString& message);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython

namespace Py {

////////////////////////////////////////////////////////////////////////////////

bool IsInteger(PyObject* object);
bool IsFloat(PyObject* object);
//! A view of the bytes object's buffer, valid while the object lives.
TStringBuf ConvertToStringBuf(PyObject* object);
TStringBuf ConvertToStringBuf(const Py::Bytes& object);
//! The bytes of a bytes object, or the UTF-8 form of a str.
TString ConvertStringObjectToString(const Py::Object& object);
TString Repr(const Py::Object& object);
TString Str(const Py::Object& object);
Py::Bytes ConvertToPythonString(TStringBuf value);
int64_t ConvertToLongLong(const Py::Object& object);
Py::Object GetAttr(const Py::Object& object, const char* name);
Py::Object CreateIterator(const Py::Object& object);
//! The pending Python exception as a framework error (OK when nothing is pending);
//! the exception stays pending unless `clear`.
NZR::TError BuildErrorFromPythonException(bool clear);

////////////////////////////////////////////////////////////////////////////////

} // namespace Py
