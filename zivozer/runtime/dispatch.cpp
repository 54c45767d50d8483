// Built-in module zivozer.runtime.dispatch: Python's road to the native zivozer
// registry and dispatcher (zivozer/runtime/lib). Texts cross as UTF-8 bytes,
// payloads stay bytes. Native exceptions become Python exceptions (kexception:
// RuntimeError with its text) with a frame naming this module's source.
// Every function runs under the interpreter lock and keeps it for the whole call,
// so the Python zivozer runs on the calling thread.
#include <library/python/capi/capi.h>

#include <zivozer/runtime/lib/dispatch/dispatch.h>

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

// Text or bytes to a TString (text as UTF-8). A failure is not raised: it goes to
// the unraisable-exception hook and the conversion yields an empty string.
TString ToTString(PyObject* module, PyObject* s)
{
    TString result;
    bool ok = false;
    if (AssertionsEnabled() && !PyUnicode_Check(s) && !PyBytes_Check(s)) {
        TPyRef message(PyUnicode_FromFormat("Error: %S instead of string type", reinterpret_cast<PyObject*>(Py_TYPE(s))));
        if (message) {
            PyErr_SetObject(PyExc_AssertionError, message.Get());
        }
    } else if (PyObject* six = ModuleGlobal(module, "six")) {
        TPyRef bytes(PyObject_CallMethod(six, "ensure_binary", "O", s));
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (bytes && PyBytes_AsStringAndSize(bytes.Get(), &data, &size) == 0) {
            result = TString(TStringBuf(data, static_cast<size_t>(size)));
            ok = true;
        }
    }
    if (!ok) {
        TPyRef where(PyUnicode_FromString("zivozer.runtime.dispatch._to_TString"));
        PyErr_WriteUnraisable(where.Get());
    }
    return result;
}

PyObject* EnsureText(PyObject* module, const TString& s)
{
    PyObject* six = ModuleGlobal(module, "six");
    if (!six) {
        return nullptr;
    }
    TPyRef bytes(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    if (!bytes) {
        return nullptr;
    }
    return PyObject_CallMethod(six, "ensure_text", "O", bytes.Get());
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

PyObject* ImplClassPathFn(PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* name = OneArg(args, kwargs, "O:impl_class_path", "zivozer_name");
    if (!name) {
        return Fail("zivozer.runtime.dispatch.impl_class_path");
    }
    return Guarded("zivozer.runtime.dispatch.impl_class_path", [&] {
        return EnsureText(self, NZivozer::ImplClassPath(ToTString(self, name)));
    });
}

PyObject* NameToImplFn(PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* name = OneArg(args, kwargs, "O:name_to_impl", "zivozer_name");
    if (!name) {
        return Fail("zivozer.runtime.dispatch.name_to_impl");
    }
    return Guarded("zivozer.runtime.dispatch.name_to_impl", [&]() -> PyObject* {
        TPyRef text(EnsureText(self, NZivozer::ZivozerToImplName(ToTString(self, name))));
        if (!text) {
            return nullptr;
        }
        int empty = PyObject_Not(text.Get());
        if (empty < 0) {
            return nullptr;
        }
        if (empty) {
            Py_RETURN_NONE;
        }
        return PyObject_CallMethod(text.Get(), "split", "s", ";");
    });
}

PyObject* ListZivozerNamesFn(PyObject* self, PyObject*)
{
    return Guarded("zivozer.runtime.dispatch.list_zivozer_names", [&]() -> PyObject* {
        TPyRef text(EnsureText(self, NZivozer::ListZivozerNames()));
        if (!text) {
            return nullptr;
        }
        int empty = PyObject_Not(text.Get());
        if (empty < 0) {
            return nullptr;
        }
        if (empty) {
            return text.Release();
        }
        return PyObject_CallMethod(text.Get(), "split", "s", ";");
    });
}

PyObject* InitializeFn(PyObject*, PyObject*)
{
    return Guarded("zivozer.runtime.dispatch.initialize_zivozer_registry", []() -> PyObject* {
        NZivozer::Initialize();
        Py_RETURN_NONE;
    });
}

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
    Py_INCREF(request);
    return request;
}

PyObject* DispatchFn(PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* request = OneArg(args, kwargs, "O:dispatch", "request");
    if (!request) {
        return Fail("zivozer.runtime.dispatch.dispatch");
    }
    return Guarded("zivozer.runtime.dispatch.dispatch", [&]() -> PyObject* {
        TPyRef data(Serialized(self, request, "JobInstance"));
        if (!data) {
            return nullptr;
        }
        return ToBytes(NZivozer::Execute(ToTString(self, data.Get())));
    });
}

PyObject* GetInitDescriptionFn(PyObject* self, PyObject* args, PyObject* kwargs)
{
    PyObject* request = OneArg(args, kwargs, "O:get_init_description", "request");
    if (!request) {
        return Fail("zivozer.runtime.dispatch.get_init_description");
    }
    return Guarded("zivozer.runtime.dispatch.get_init_description", [&]() -> PyObject* {
        TPyRef data(Serialized(self, request, "JobStatement"));
        if (!data) {
            return nullptr;
        }
        return ToBytes(NZivozer::GetInitDescription(ToTString(self, data.Get())));
    });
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
    if (SetImported(module, "six", "six", nullptr) < 0 ||
        SetImported(module, "zivozer_pb2", "zivozer.api", "zivozer_pb2") < 0 ||
        SetImported(module, "utils", "zivozer.runtime", "utils") < 0) {
        return -1;
    }
    TPyRef test(PyDict_New());
    if (!test || PyModule_AddObjectRef(module, "__test__", test.Get()) < 0) {
        return -1;
    }
    Py_INCREF(module);
    Module = module;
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
