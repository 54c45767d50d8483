// Python.h (through capi.h) first: it sets feature macros for the system headers.
#include <library/python/capi/capi.h>

#include "py_wrapper.h"

namespace NZivozer {
namespace {
using NPyCapi::TPyRef;

const char* const HelperModule = "zivozer.runtime";

// Prints the pending exception and clears it. Unlike PyErr_Print, an exit
// request does not end the process here: it is one more failed request.
void PrintPending()
{
    const NPyCapi::TFetchedError error;
    if (!error) {
        return;
    }
    if (error.Traceback()) {
        PyException_SetTraceback(error.Value(), error.Traceback());
    }
    PyErr_Display(error.Type(), error.Value(), error.Traceback());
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
