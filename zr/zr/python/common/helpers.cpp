/*
 * Connects C++ code with the Python C API through PyCXX. A failed API call surfaces as a C++
 * exception, either with Python's own error left pending or with a new message in its place.
 * BuildErrorFromPythonException goes the other way and turns a pending Python error into a TError.
 * Code that touches Python objects needs the interpreter lock, which TGilGuard takes and
 * TReleaseAcquireGilGuard gives up for a scope.
 */
#include "helpers.h"
#include "shutdown.h"

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/proc.h>

#include <library/cpp/zr/string/format.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

void ThrowPythonError()
{
    // Carries no message itself: the Python error must already be set, and it is what the Python
    // caller will see.
    throw Py::Exception();
}

bool IsUtf8Encoding(const std::optional<TString>& encoding)
{
    // Only these four spellings match. For any other, such as "Utf-8", the string cache decodes
    // through the general codec call instead of the direct one.
    return encoding && (*encoding == "utf-8" || *encoding == "utf8" || *encoding == "UTF-8" || *encoding == "UTF8");
}

TPythonClassObject::TPythonClassObject()
    : Py::Callable(Py::None())
{ }

TPythonClassObject::TPythonClassObject(PyTypeObject* type)
    : Py::Callable(reinterpret_cast<PyObject*>(type))
{ }

////////////////////////////////////////////////////////////////////////////////

bool TruthValue(const Py::Object& object)
{
    int truth = PyObject_IsTrue(object.ptr());
    // Negative means that the object's own truth test raised an error, which is neither true nor
    // false.
    if (truth < 0) {
        ThrowPythonError();
    }
    return truth == 1;
}

// Consumes the argument, so that ValidateArgumentsEmpty can later reject what is left. A named
// argument wins over a positional one. With args (a, b) and kwargs {y: c}, extracting x, y, z in
// this order gives a, c, b, so the order of calls defines the positions.
Py::Object ExtractArgument(Py::Tuple& args, Py::Dict& kwargs, const char* name)
{
    if (kwargs.hasKey(name)) {
        Py::Object value = kwargs.getItem(name);
        kwargs.delItem(name);
        return value;
    }
    if (args.length() == 0) {
        throw Py::RuntimeError(std::string("Missing argument '") + name + "'");
    }
    Py::Object value = args[0];
    args = args.getSlice(1, args.length());
    return value;
}

// Any remaining positional argument counts, whatever the name, so ask only when this argument is
// the next to be extracted.
bool HasArgument(const Py::Tuple& args, const Py::Dict& kwargs, const char* name)
{
    return kwargs.hasKey(name) || args.length() > 0;
}

// Call after the last ExtractArgument; anything still present was not expected.
void ValidateArgumentsEmpty(const Py::Tuple& args, const Py::Dict& kwargs)
{
    if (args.length() > 0) {
        throw Py::RuntimeError("Excessive positinal argument");
    }
    if (kwargs.length() > 0) {
        Py::List keys = kwargs.keys();
        TString key = Py::ConvertStringObjectToString(keys[0]);
        throw Py::RuntimeError(std::string("Excessive named argument '") + std::string(key) + "'");
    }
}

////////////////////////////////////////////////////////////////////////////////

TGilGuard::TGilGuard()
    : State_(PyGILState_Ensure())
    , ThreadId_(GetCurrentThreadId())
{ }

TGilGuard::~TGilGuard()
{
    // The saved state belongs to the thread that took the lock, so the guard must be destroyed on
    // that thread.
    ZR_VERIFY(ThreadId_ == GetCurrentThreadId());
    PyGILState_Release(State_);
}

TReleaseAcquireGilGuard::TReleaseAcquireGilGuard()
    : State_(PyEval_SaveThread())
    , ThreadId_(GetCurrentThreadId())
{
    EnterReleaseAcquireGuard();
}

TReleaseAcquireGilGuard::~TReleaseAcquireGilGuard()
{
    ZR_VERIFY(ThreadId_ == GetCurrentThreadId());
    // Waits until the interpreter lock is free. LeaveReleaseAcquireGuard follows only once the
    // lock is held, so the Enter/Leave pair also covers this wait.
    PyEval_RestoreThread(State_);
    LeaveReleaseAcquireGuard();
}

////////////////////////////////////////////////////////////////////////////////

TPyRef FindModuleAttribute(const TString& moduleName, const TString& attributeName)
{
    TPyRef module(PyImport_ImportModuleNoBlock(moduleName.c_str()));
    if (!module) {
        PyErr_Clear();
        throw Py::ImportError(std::string(Format("No module named %Qv", moduleName)));
    }
    // A missing attribute gives an empty reference, whereas a failed import throws.
    // GetModuleAttribute turns the empty result into an error as well.
    if (!PyObject_HasAttrString(module.Get(), attributeName.c_str())) {
        return TPyRef();
    }
    return TPyRef(CheckNew(PyObject_GetAttrString(module.Get(), attributeName.c_str())));
}

TPyRef GetModuleAttribute(const TString& moduleName, const TString& attributeName)
{
    auto result = FindModuleAttribute(moduleName, attributeName);
    if (!result) {
        throw Py::ImportError(std::string(Format("Cannot import name %Qv from module %Qv", attributeName, moduleName)));
    }
    return result;
}

// Suits classes that may be absent: the result is empty if the module lacks the name, but the
// module itself must be importable.
TPyRef FindKsonTypeClass(const TString& name)
{
    return FindModuleAttribute("zr.kson.kson_types", name);
}

TPyRef GetKsonTypeClass(const TString& name)
{
    auto result = FindKsonTypeClass(name);
    if (!result) {
        throw Py::RuntimeError(std::string("Class ") + std::string(name) + " not found in module zr.kson.kson_types");
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

Py::Exception CreateError(const Py::Callable& errorClass, const TString& message, const Py::Object& innerErrors)
{
    Py::Dict kwargs;
    kwargs.setItem("message", Py::ConvertToPythonString(message));
    kwargs.setItem("code", Py::Long(1));
    // None stands for no inner errors and becomes an empty list, so the error class receives a
    // list in that case.
    kwargs.setItem("inner_errors", innerErrors.isNone() ? Py::Object(Py::List()) : innerErrors);
    Py::Object error = errorClass.apply(Py::Tuple(), kwargs);
    // The new instance becomes the pending Python error, and the returned exception only signals
    // it. The caller is expected to throw it before making further Python calls.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    return Py::Exception();
}

Py::Exception CreateKsonError(const TString& message, const Py::Object& innerErrors)
{
    // The import returns a new reference, which the module object takes over instead of adding
    // another.
    Py::Module module(CheckNew(PyImport_ImportModule("zr.kson.common")), /*owned*/ true);
    Py::Callable errorClass(Py::GetAttr(module, "KsonError"));
    return CreateError(errorClass, message, innerErrors);
}

Py::Exception CreateKsonError(const TString& message)
{
    return CreateKsonError(message, Py::None());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython

namespace Py {

////////////////////////////////////////////////////////////////////////////////

bool IsInteger(PyObject* object)
{
    return PyLong_Check(object);
}

bool IsFloat(PyObject* object)
{
    return PyFloat_Check(object);
}

// The result views the object's own buffer and is valid only while the object lives. Anything but
// bytes, including str, throws.
TStringBuf ConvertToStringBuf(PyObject* object)
{
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size allows zero bytes inside the data; without it the call would reject
    // them.
    if (PyBytes_AsStringAndSize(object, &data, &size) < 0) {
        throw Py::Exception();
    }
    return TStringBuf(data, size);
}

TStringBuf ConvertToStringBuf(const Py::Bytes& object)
{
    return ConvertToStringBuf(object.ptr());
}

TString ConvertStringObjectToString(const Py::Object& object)
{
    PyObject* ptr = object.ptr();
    if (PyBytes_Check(ptr)) {
        return TString(PyBytes_AS_STRING(ptr), PyBytes_GET_SIZE(ptr));
    }
    if (PyUnicode_Check(ptr)) {
        Py_ssize_t size = 0;
        // The UTF-8 form is cached inside the str object, so it is not freed here. A lone
        // surrogate cannot be encoded and makes the call fail.
        const char* data = PyUnicode_AsUTF8AndSize(ptr, &size);
        if (!data) {
            throw Py::Exception();
        }
        return TString(data, size);
    }
    throw Py::RuntimeError(std::string("Object '") + std::string(Repr(object)) + "' is not bytes or unicode string");
}

namespace {

// Used for texts such as messages: with "replace", a lone surrogate becomes a question mark
// instead of raising a second error.
TString EncodeReplacing(PyObject* text)
{
    NZR::NPython::TPyRef bytes(NZR::NPython::CheckNew(PyUnicode_AsEncodedString(text, "utf-8", "replace")));
    return TString(PyBytes_AS_STRING(bytes.Get()), PyBytes_GET_SIZE(bytes.Get()));
}

} // namespace

TString Repr(const Py::Object& object)
{
    NZR::NPython::TPyRef text(NZR::NPython::CheckNew(PyObject_Repr(object.ptr())));
    return EncodeReplacing(text.Get());
}

TString Str(const Py::Object& object)
{
    NZR::NPython::TPyRef text(NZR::NPython::CheckNew(PyObject_Str(object.ptr())));
    return EncodeReplacing(text.Get());
}

Py::Bytes ConvertToPythonString(TStringBuf value)
{
    return Py::Bytes(NZR::NPython::CheckNew(PyBytes_FromStringAndSize(value.data(), value.size())), /*owned*/ true);
}

int64_t ConvertToLongLong(const Py::Object& object)
{
    // Accepts more than integers: a float is truncated, so 2.7 gives 2.
    NZR::NPython::TPyRef number(NZR::NPython::CheckNew(PyNumber_Long(object.ptr())));
    long long result = PyLong_AsLongLong(number.Get());
    // -1 is both a valid value and the error mark, so only the pending error tells them apart. A
    // number outside 64 bits ends up here.
    if (result == -1 && PyErr_Occurred()) {
        throw Py::Exception();
    }
    return result;
}

Py::Object GetAttr(const Py::Object& object, const char* name)
{
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    // Whatever error the attribute access raised is replaced by this message.
    if (!value) {
        PyErr_Clear();
        throw Py::RuntimeError(std::string("There is no field ") + name);
    }
    return Py::Object(value, /*owned*/ true);
}

Py::Object CreateIterator(const Py::Object& object)
{
    return Py::Object(NZR::NPython::CheckNew(PyObject_GetIter(object.ptr())), /*owned*/ true);
}

NZR::TError BuildErrorFromPythonException(bool clear)
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // Takes the error out of the interpreter and hands over its references, so the Str calls below
    // run with no error pending.
    PyErr_Fetch(&type, &value, &traceback);
    if (type) {
        // The value may still be a bare argument or null; this makes it an instance of the
        // exception type.
        PyErr_NormalizeException(&type, &value, &traceback);
    }
    // The destructor settles the three references on every way out, including a throw from Str.
    struct TRestore
    {
        PyObject* Type;
        PyObject* Value;
        PyObject* Traceback;
        bool Clear;
        ~TRestore()
        {
            if (Clear) {
                Py_XDECREF(Type);
                Py_XDECREF(Value);
                Py_XDECREF(Traceback);
            } else {
                // Takes over the references, so they must not be released here as well.
                PyErr_Restore(Type, Value, Traceback);
            }
        }
    } restore{type, value, traceback, clear};

    // With no pending Python error the result is a default TError.
    if (!type) {
        return {};
    }
    // The wrapper adds a reference of its own, leaving the one held by restore intact.
    TString message = value ? Str(Py::Object(value)) : TString("No message");
    NZR::TError error(message);
    error = error << NZR::TErrorAttribute("exception_type", Str(Py::Object(type)));
    if (traceback) {
        error = error << NZR::TErrorAttribute("backtrace", Str(Py::Object(traceback)));
    }
    return error;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace Py
