// Built-in module zivozer.runtime.dispatch: Python's road to the native zivozer
// registry and dispatcher (zivozer/runtime/lib). Texts cross as UTF-8 (encoded
// and decoded strictly by the C API), lists of names as the dispatcher's
// ';'-joined text split into a Python list, payloads stay bytes. Native
// exceptions become Python exceptions (kexception: RuntimeError with its text)
// with a frame naming this module's source.
// Every function runs under the interpreter lock and keeps it for the whole call,
// so the Python zivozer runs on the calling thread.
#include <library/python/capi/capi.h>

#include <zivozer/runtime/lib/dispatch/dispatch.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <exception>
#include <new>

namespace {
using NPyCapi::ModuleGlobal;
using NPyCapi::TPyRef;

const char* const SourceName = "zivozer/runtime/dispatch";

// The module object once initialised: a second initialisation is refused.
PyObject* Module = nullptr;
NPyCapi::TOneInterpreterGuard Interpreter;

// Adds this module's frame to the pending exception's traceback.
PyObject* Fail(const char* function)
{
    _PyTraceback_Add(function, SourceName, 1);
    return nullptr;
}

// Runs a call into native code, mapping its exceptions to Python ones.
// Not NPyCapi::SetErrorFromNative: here every standard exception but bad_alloc is a RuntimeError.
template <class F>
PyObject* Guarded(const char* function, F&& body)
{
    try {
        PyObject* result = body();
        return result ? result : Fail(function);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
    return Fail(function);
}

bool AssertionsEnabled()
{
    return _PyInterpreterState_GetConfig(PyInterpreterState_Get())->optimization_level == 0;
}

// The bytes of text (encoded to UTF-8, strictly) or of bytes; false with an
// exception set for anything else: AssertionError while assertions are on,
// else TypeError.
bool CopyBytes(PyObject* s, TString* out)
{
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(s)) {
        data = PyBytes_AS_STRING(s);
        size = PyBytes_GET_SIZE(s);
    } else if (PyUnicode_Check(s)) {
        data = PyUnicode_AsUTF8AndSize(s, &size);
        if (!data) {
            return false;
        }
    } else {
        if (AssertionsEnabled()) {
            PyErr_Format(PyExc_AssertionError, "Error: %S instead of string type", reinterpret_cast<PyObject*>(Py_TYPE(s)));
        } else {
            PyErr_Format(PyExc_TypeError, "not expecting type '%S'", reinterpret_cast<PyObject*>(Py_TYPE(s)));
        }
        return false;
    }
    *out = TString(data, static_cast<size_t>(size));
    return true;
}

// Text or bytes to a TString (text as UTF-8). A failure is not raised: it goes to
// the unraisable-exception hook and the conversion yields an empty string.
TString ToTString(PyObject* s)
{
    TString result;
    if (!CopyBytes(s, &result)) {
        TPyRef where(PyUnicode_FromString("zivozer.runtime.dispatch._to_TString"));
        PyErr_WriteUnraisable(where.Get());
    }
    return result;
}

// UTF-8 bytes to text, strictly.
PyObject* ToText(TStringBuf s)
{
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

// The text of names joined with ';': the empty text stays as it is (the caller
// decides what that means), any other is split into a list at every ';'.
PyObject* SplitNames(const TString& joined)
{
    TPyRef text(ToText(joined));
    if (!text || joined.empty()) {
        return text.Release();
    }
    TPyRef separator(PyUnicode_FromStringAndSize(";", 1));
    if (!separator) {
        return nullptr;
    }
    return PyUnicode_Split(text.Get(), separator.Get(), -1);
}

PyObject* ToBytes(const TString& s)
{
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Parses the single argument `name` (positional or keyword).
PyObject* OneArg(PyObject* args, PyObject* kwargs, const char* format, const char* name)
{
    const char* kwlist[] = {name, nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &value)) {
        return nullptr;
    }
    return value;
}

PyObject* ImplClassPathFn(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject* name = OneArg(args, kwargs, "O:impl_class_path", "zivozer_name");
    if (!name) {
        return Fail("zivozer.runtime.dispatch.impl_class_path");
    }
    return Guarded("zivozer.runtime.dispatch.impl_class_path", [&] {
        return ToText(NZivozer::ImplClassPath(ToTString(name)));
    });
}

PyObject* NameToImplFn(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject* name = OneArg(args, kwargs, "O:name_to_impl", "zivozer_name");
    if (!name) {
        return Fail("zivozer.runtime.dispatch.name_to_impl");
    }
    return Guarded("zivozer.runtime.dispatch.name_to_impl", [&]() -> PyObject* {
        const TString impls = NZivozer::ZivozerToImplName(ToTString(name));
        if (impls.empty()) {
            Py_RETURN_NONE;
        }
        return SplitNames(impls);
    });
}

// The empty text, not an empty list, when there are no names: callers write
// `list_zivozer_names() or []`.
PyObject* ListZivozerNamesFn(PyObject*, PyObject*)
{
    return Guarded("zivozer.runtime.dispatch.list_zivozer_names", []() -> PyObject* {
        return SplitNames(NZivozer::ListZivozerNames());
    });
}

PyObject* InitializeFn(PyObject*, PyObject*)
{
    return Guarded("zivozer.runtime.dispatch.initialize_zivozer_registry", []() -> PyObject* {
        NZivozer::Initialize();
        Py_RETURN_NONE;
    });
}

// The two request functions: a message of the class MessageClass of
// zivozer_pb2, or its serialized bytes, goes to Run; its answer comes back as
// bytes.
struct TRequestFunction
{
    const char* Format;
    const char* Name;
    const char* MessageClass;
    TString (*Run)(const TString& request);
};

const TRequestFunction DispatchRequest = {"O:dispatch", "zivozer.runtime.dispatch.dispatch", "JobInstance", NZivozer::Execute};
const TRequestFunction InitDescriptionRequest = {"O:get_init_description", "zivozer.runtime.dispatch.get_init_description",
    "JobStatement", NZivozer::GetInitDescription};

// A message of the given class of zivozer_pb2 becomes its serialized bytes;
// anything else is converted as a string. New reference, or null on error.
PyObject* Serialized(PyObject* self, PyObject* request, const char* messageClass)
{
    PyObject* pb2 = ModuleGlobal(self, "zivozer_pb2");
    if (!pb2) {
        return nullptr;
    }
    TPyRef cls(PyObject_GetAttrString(pb2, messageClass));
    if (!cls) {
        return nullptr;
    }
    int isMessage = PyObject_IsInstance(request, cls.Get());
    if (isMessage < 0) {
        return nullptr;
    }
    if (isMessage) {
        return PyObject_CallMethod(request, "SerializeToString", nullptr);
    }
    return Py_NewRef(request);
}

PyObject* RunRequest(const TRequestFunction& function, PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* request = OneArg(args, kwargs, function.Format, "request");
    if (!request) {
        return Fail(function.Name);
    }
    return Guarded(function.Name, [&]() -> PyObject* {
        TPyRef data(Serialized(self, request, function.MessageClass));
        if (!data) {
            return nullptr;
        }
        return ToBytes(function.Run(ToTString(data.Get())));
    });
}

PyObject* DispatchFn(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return RunRequest(DispatchRequest, self, args, kwargs);
}

PyObject* GetInitDescriptionFn(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return RunRequest(InitDescriptionRequest, self, args, kwargs);
}

PyObject* GetHolderFn(PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* name = OneArg(args, kwargs, "O:get_holder", "zivozer_name");
    if (!name) {
        return Fail("zivozer.runtime.dispatch.get_holder");
    }
    return Guarded("zivozer.runtime.dispatch.get_holder", [&]() -> PyObject* {
        PyObject* implClassPath = ModuleGlobal(self, "impl_class_path");
        if (!implClassPath) {
            return nullptr;
        }
        TPyRef path(PyObject_CallOneArg(implClassPath, name));
        if (!path) {
            return nullptr;
        }
        PyObject* utils = ModuleGlobal(self, "utils");
        if (!utils) {
            return nullptr;
        }
        TPyRef cls(PyObject_CallMethod(utils, "import_symbol", "O", path.Get()));
        if (!cls) {
            return nullptr;
        }
        return PyObject_GetAttrString(cls.Get(), "__holder_cls__");
    });
}

PyMethodDef Methods[] = {
    {"impl_class_path", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ImplClassPathFn)), METH_VARARGS | METH_KEYWORDS,
        "impl_class_path(zivozer_name): the class path of an implementation name, '' when unknown."},
    {"name_to_impl", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(NameToImplFn)), METH_VARARGS | METH_KEYWORDS,
        "name_to_impl(zivozer_name): the implementation names of a zivozer name, or None."},
    {"list_zivozer_names", ListZivozerNamesFn, METH_NOARGS,
        "list_zivozer_names(): the zivozer names of the index ('' when there are none)."},
    {"initialize_zivozer_registry", InitializeFn, METH_NOARGS,
        "initialize_zivozer_registry(): builds the zivozer-name index."},
    {"dispatch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(DispatchFn)), METH_VARARGS | METH_KEYWORDS,
        "dispatch(request): runs a JobInstance (message or bytes); the serialized JobResult."},
    {"get_init_description", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(GetInitDescriptionFn)), METH_VARARGS | METH_KEYWORDS,
        "get_init_description(request): completes a JobStatement (message or bytes); the serialized statement."},
    {"get_holder", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(GetHolderFn)), METH_VARARGS | METH_KEYWORDS,
        "get_holder(zivozer_name): the holder class of an implementation."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* CreateModule(PyObject* spec, PyModuleDef*)
{
    if (!Interpreter.Enter()) {
        return nullptr;
    }
    TPyRef name(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    return PyModule_NewObject(name.Get());
}

int SetImported(PyObject* module, const char* global, const char* from, const char* what)
{
    TPyRef imported;
    if (what) {
        TPyRef fromList(Py_BuildValue("(s)", what));
        TPyRef package(fromList ? PyImport_ImportModuleLevel(from, nullptr, nullptr, fromList.Get(), 0) : nullptr);
        if (!package) {
            return -1;
        }
        imported.Reset(PyObject_GetAttrString(package.Get(), what));
    } else {
        imported.Reset(PyImport_ImportModule(from));
    }
    if (!imported) {
        return -1;
    }
    return PyModule_AddObjectRef(module, global, imported.Get());
}

int ExecModule(PyObject* module)
{
    if (Module) {
        PyErr_SetString(PyExc_RuntimeError,
            "Module 'dispatch' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // six stays among the module's globals, where Python code finds it; the
    // conversions here are the C API's own.
    if (SetImported(module, "six", "six", nullptr) < 0 ||
        SetImported(module, "zivozer_pb2", "zivozer.api", "zivozer_pb2") < 0 ||
        SetImported(module, "utils", "zivozer.runtime", "utils") < 0) {
        return -1;
    }
    TPyRef test(PyDict_New());
    if (!test || PyModule_AddObjectRef(module, "__test__", test.Get()) < 0) {
        return -1;
    }
    Module = Py_NewRef(module);
    return 0;
}

PyModuleDef_Slot Slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(CreateModule)},
    {Py_mod_exec, reinterpret_cast<void*>(ExecModule)},
    {0, nullptr},
};

PyModuleDef ModuleDef = {
    PyModuleDef_HEAD_INIT,
    "zivozer.runtime.dispatch",
    "The native zivozer registry and dispatcher.",
    0,
    Methods,
    Slots,
    nullptr,
    nullptr,
    nullptr,
};
}

extern "C" PyObject* PyInit_zivozer_runtime_dispatch()
{
    return PyModuleDef_Init(&ModuleDef);
}
