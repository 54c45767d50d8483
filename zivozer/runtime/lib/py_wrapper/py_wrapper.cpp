// Python.h first: it sets feature macros for the system headers.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_wrapper.h"

namespace NZivozer {
namespace {
const char* const HelperModule = "zivozer.runtime";

// Owns one reference.
class TPyRef
{
public:
    explicit TPyRef(PyObject* obj) noexcept
        : Obj_(obj)
    {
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
    explicit operator bool() const noexcept
    {
        return Obj_ != nullptr;
    }

private:
    PyObject* Obj_;
};

// Prints the pending exception and clears it. Unlike PyErr_Print, an exit
// request does not end the process here: it is one more failed request.
void PrintPending()
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) {
        return;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) {
        PyException_SetTraceback(value, traceback);
    }
    PyErr_Display(type, value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}
}

TPythonWrapper::TPythonWrapper(TStringBuf classPath)
    : ClassPath(classPath)
{
}

TString TPythonWrapper::ImplClassPath() const
{
    return TString(ClassPath);
}

TString TPythonWrapper::GetZivozerName()
{
    // An empty answer throws "TMaybe is empty, value type: ...".
    return CallPyHelper("get_zivozer_name", TString()).GetRef();
}

TMaybe<TString> TPythonWrapper::Execute(const TString& request)
{
    return CallPyHelper("execute_helper", request);
}

TMaybe<TString> TPythonWrapper::GetInitDescription(const TString& request)
{
    return CallPyHelper("get_init_description", request);
}

TMaybe<TString> TPythonWrapper::CallPyHelper(const char* helper, const TString& data) const
{
    TMaybe<TString> result;
    TPyRef module(PyImport_ImportModule(HelperModule));
    if (!module) {
        PrintPending();
        return result;
    }
    TPyRef answer(PyObject_CallMethod(module.Get(), helper, "y#y#",
        ClassPath.data(), static_cast<Py_ssize_t>(ClassPath.size()),
        data.data(), static_cast<Py_ssize_t>(data.size())));
    if (!answer) {
        PrintPending();
        return result;
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(answer.Get(), &bytes, &size) != 0) {
        PrintPending();
        return result;
    }
    result = TString(TStringBuf(bytes, static_cast<size_t>(size)));
    return result;
}
}
