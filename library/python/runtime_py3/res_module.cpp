// The built-in module __res: the resource store seen from Python, the
// resource importer and its installation. The native part here creates the
// module (once per process), binds the store functions count, key_by_index
// and find, and runs the module's body, the Python code of __res.py and
// importer.py stored among the resources.

#include "builtin_body.h"
#include "importable_names.h"
#include "static_code.h"

#include <library/cpp/resource/resource.h>
#include <library/python/capi/native_errors.h>
#include <util/generic/string.h>
#include <util/generic/strbuf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

// The interpreter's mark of a KeyboardInterrupt that ended the code its command line
// ran, by which its exit ends the process by SIGINT.
extern "C" int _Py_UnhandledKeyboardInterrupt;
// The name the interpreter's own printer suggests in place of the one a NameError or an
// AttributeError names ("Did you mean"), or null, an error possibly pending.
extern "C" PyObject* _Py_Offer_Suggestions(PyObject* exception);

namespace {
using NPyCapi::TPyRef;

NPyRuntime::TBuiltinModuleState State("__res");

PyObject* Count(PyObject*, PyObject*)
{
    return PyLong_FromSize_t(NResource::Count());
}

// The index conversion of an unsigned machine-size argument.
bool ToIndex(PyObject* arg, size_t* out)
{
    TPyRef num = NPyCapi::IntArgument(arg);
    if (!num) {
        return false;
    }
    if (_PyLong_Sign(num.Get()) < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to size_t");
        return false;
    }
    unsigned long value = PyLong_AsUnsignedLong(num.Get());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return false;
    }
    *out = value;
    return true;
}

PyObject* KeyByIndex(PyObject*, PyObject* arg)
{
    size_t idx = 0;
    if (!ToIndex(arg, &idx)) {
        return nullptr;
    }
    try {
        TStringBuf key = NResource::KeyByIndex(idx);
        return PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    } catch (...) {
        NPyCapi::SetErrorFromNative();
        return nullptr;
    }
}

// The bytes of a key argument: str (encoded as UTF-8), bytes or bytearray.
// holder keeps the encoded text alive.
bool KeyBytes(PyObject* arg, TPyRef* holder, TStringBuf* out)
{
    if (PyUnicode_Check(arg)) {
        holder->Reset(PyUnicode_AsUTF8String(arg));
        if (!*holder) {
            return false;
        }
        arg = holder->Get();
    }
    if (PyByteArray_Check(arg)) {
        *out = TStringBuf(PyByteArray_AS_STRING(arg), static_cast<size_t>(PyByteArray_GET_SIZE(arg)));
    } else if (PyBytes_Check(arg)) {
        *out = TStringBuf(PyBytes_AS_STRING(arg), static_cast<size_t>(PyBytes_GET_SIZE(arg)));
    } else {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(arg)->tp_name);
        return false;
    }
    return true;
}

// Whether the pending error is that of text UTF-8 cannot encode (a lone
// surrogate, as surrogate escapes leave): such a name is no key, and the
// error is cleared.
bool ClearedNoKey(PyObject* arg)
{
    if (!PyUnicode_Check(arg) || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        return false;
    }
    PyErr_Clear();
    return true;
}

PyObject* Find(PyObject*, PyObject* arg)
{
    TPyRef holder;
    TStringBuf key;
    if (!KeyBytes(arg, &holder, &key)) {
        if (ClearedNoKey(arg)) {
            Py_RETURN_NONE;
        }
        return nullptr;
    }
    try {
        TString value;
        if (NResource::FindExact(key, &value)) {
            return PyBytes_FromStringAndSize(value.c_str(), static_cast<Py_ssize_t>(value.length()));
        }
        Py_RETURN_NONE;
    } catch (...) {
        NPyCapi::SetErrorFromNative();
        return nullptr;
    }
}

// The keys that begin with a byte-string prefix, as (key, rest) pairs in
// registration order: the scan behind __res.iter_keys.
PyObject* KeysWithPrefix(PyObject*, PyObject* arg)
{
    if (!PyBytes_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    TStringBuf prefix(PyBytes_AS_STRING(arg), static_cast<size_t>(PyBytes_GET_SIZE(arg)));
    TPyRef list(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    try {
        const size_t n = NResource::Count();
        for (size_t i = 0; i < n; ++i) {
            TStringBuf key = NResource::KeyByIndex(i);
            if (key.size() < prefix.size() || key.substr(0, prefix.size()) != prefix) {
                continue;
            }
            TPyRef pair(Py_BuildValue("(y#y#)", key.data(), static_cast<Py_ssize_t>(key.size()),
                key.data() + prefix.size(),
                static_cast<Py_ssize_t>(key.size() - prefix.size())));
            if (!pair || PyList_Append(list.Get(), pair.Get()) < 0) {
                return nullptr;
            }
        }
    } catch (...) {
        NPyCapi::SetErrorFromNative();
        return nullptr;
    }
    return list.Release();
}

// Adds "<prefix>.__init__" to the set for every proper dotted prefix of names, each
// prefix once.
class TPackagePrefixes
{
public:
    explicit TPackagePrefixes(PyObject* set)
        : Set_(set)
    {
    }

    bool Add(TStringBuf name)
    {
        const size_t parentEnd = name.rfind('.');
        if (parentEnd == TStringBuf::npos) {
            return true;
        }
        // Modules come package by package: the package of the one before has all its
        // prefixes in the set already.
        const TStringBuf parent = name.substr(0, parentEnd);
        if (parent == LastParent_) {
            return true;
        }
        LastParent_.assign(parent.data(), parent.size());
        for (size_t i = 0; i <= parentEnd; ++i) {
            if (name[i] != '.') {
                continue;
            }
            Buffer_.assign(name.data(), i);
            if (!Seen_.insert(Buffer_).second) {
                continue;
            }
            Buffer_ += ".__init__";
            TPyRef item(PyUnicode_DecodeUTF8(Buffer_.data(), static_cast<Py_ssize_t>(Buffer_.size()), "strict"));
            if (!item || PySet_Add(Set_, item.Get()) < 0) {
                return false;
            }
        }
        return true;
    }

private:
    PyObject* const Set_;
    std::unordered_set<std::string> Seen_;
    std::string LastParent_;
    std::string Buffer_;
};

// The set of importable names of the resource importer: every module
// stored as source ("resfs/file/py/<path>.py" gives the path with "."
// for "/"), and for every proper dotted prefix of those names and of the
// given built-in module names the prefix followed by ".__init__". The groups
// list their part (importable_names.h) in the order of their keys: the set
// gets its names in the order a scan of the store would give them.
PyObject* ImportableNames(PyObject*, PyObject* builtinNames)
{
    TPyRef set(PySet_New(nullptr));
    if (!set) {
        return nullptr;
    }
    TPackagePrefixes prefixes(set.Get());
    try {
        for (const auto* group = NPyRuntime::FirstImportableNames(); group; group = group->Next) {
            for (size_t i = 0; i < group->Count; ++i) {
                if (PySet_Add(set.Get(), group->Names[i]) < 0) {
                    return nullptr;
                }
            }
        }
        TPyRef iter(PyObject_GetIter(builtinNames));
        if (!iter) {
            return nullptr;
        }
        while (TPyRef item{PyIter_Next(iter.Get())}) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item.Get(), &size);
            if (!text || !prefixes.Add(TStringBuf(text, static_cast<size_t>(size)))) {
                return nullptr;
            }
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    } catch (...) {
        NPyCapi::SetErrorFromNative();
        return nullptr;
    }
    return set.Release();
}

// The code of a module that the program carries as static objects, or None.
PyObject* StaticCode(PyObject*, PyObject* arg)
{
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(arg, &size);
    if (!name) {
        if (ClearedNoKey(arg)) {
            Py_RETURN_NONE;
        }
        return nullptr;
    }
    PyObject* code = NPyRuntime::FindStaticCode(name, static_cast<size_t>(size));
    if (!code && !PyErr_Occurred()) {
        Py_RETURN_NONE;
    }
    return code;
}

// module.__file__ from the code, and for a package module.__path__: one
// entry, the executable, the separator and the package's dotted name with
// the separator for ".".
bool SetFileAndPath(PyObject* importer, PyObject* module, PyObject* name, PyObject* code)
{
    TPyRef filename(PyObject_GetAttrString(code, "co_filename"));
    if (!filename || PyObject_SetAttrString(module, "__file__", filename.Get()) < 0) {
        return false;
    }
    TPyRef isPackage(PyObject_CallMethod(importer, "is_package", "O", name));
    if (!isPackage) {
        return false;
    }
    const int package = PyObject_IsTrue(isPackage.Get());
    if (package <= 0) {
        return package == 0;
    }
    PyObject* res = State.Module();
    PyObject* resDict = res ? PyModule_GetDict(res) : nullptr;
    PyObject* executable = resDict ? PyDict_GetItemString(resDict, "executable") : nullptr;
    PyObject* sep = resDict ? PyDict_GetItemString(resDict, "path_sep") : nullptr;
    if (!executable || !sep) {
        PyErr_SetString(PyExc_RuntimeError, "__res is not initialised");
        return false;
    }
    TPyRef dot(PyUnicode_FromString("."));
    TPyRef rel(dot ? PyUnicode_Replace(name, dot.Get(), sep, -1) : nullptr);
    TPyRef entry(rel ? PyUnicode_FromFormat("%U%U%U", executable, sep, rel.Get()) : nullptr);
    TPyRef path(entry ? PyList_New(1) : nullptr);
    if (!path) {
        return false;
    }
    PyList_SET_ITEM(path.Get(), 0, entry.Release());
    return PyObject_SetAttrString(module, "__path__", path.Get()) == 0;
}

PyObject* BuiltinsName = nullptr;

// ResourceImporter.exec_module, natively: no Python frame of the importer
// stands between the importing code and the module's body, so a warning
// that a module body issues at import time is attributed to the importing
// module (the interpreter skips only its own bootstrap frames).
PyObject* ExecModule(PyObject* self, PyObject* module)
{
    TPyRef name(PyObject_GetAttrString(module, "__name__"));
    if (!name) {
        return nullptr;
    }
    TPyRef code(PyObject_CallMethod(self, "get_code", "O", name.Get()));
    if (!code || !SetFileAndPath(self, module, name.Get(), code.Get())) {
        return nullptr;
    }
    // As exec() does: the module's namespace gets the builtins.
    PyObject* dict = PyModule_GetDict(module);
    int has = PyDict_Contains(dict, BuiltinsName);
    if (has == 0) {
        has = PyDict_SetItem(dict, BuiltinsName, PyEval_GetBuiltins()) < 0 ? -1 : 1;
    }
    if (has < 0) {
        return nullptr;
    }
    TPyRef result(PyEval_EvalCode(code.Get(), dict, dict));
    if (!result) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef ExecModuleDef = {"exec_module", ExecModule, METH_O, nullptr};

// Replaces cls.exec_module by the native method.
PyObject* InstallExecModule(PyObject*, PyObject* cls)
{
    if (!BuiltinsName && !(BuiltinsName = PyUnicode_InternFromString("__builtins__"))) {
        return nullptr;
    }
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "a class is required");
        return nullptr;
    }
    TPyRef descr(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls), &ExecModuleDef));
    if (!descr || PyObject_SetAttrString(cls, "exec_module", descr.Get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// The interpreter's mark of an unhandled KeyboardInterrupt as a truth value; set to
// the truth of the argument when one is given.
PyObject* InterruptMark(PyObject*, PyObject* args)
{
    PyObject* value = nullptr;
    if (!PyArg_UnpackTuple(args, "_interrupt_mark", 0, 1, &value)) {
        return nullptr;
    }
    const int before = _Py_UnhandledKeyboardInterrupt;
    if (value) {
        const int truth = PyObject_IsTrue(value);
        if (truth < 0) {
            return nullptr;
        }
        _Py_UnhandledKeyboardInterrupt = truth;
    }
    return PyBool_FromLong(before);
}

// The name the interpreter's printer suggests for an exception, or None.
PyObject* Suggestion(PyObject*, PyObject* exception)
{
    if (!PyExceptionInstance_Check(exception)) {
        Py_RETURN_NONE;
    }
    PyObject* suggestion = _Py_Offer_Suggestions(exception);
    if (!suggestion) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return suggestion;
}

PyMethodDef StoreFunctions[] = {
    {"count", Count, METH_NOARGS, nullptr},
    {"key_by_index", KeyByIndex, METH_O, nullptr},
    {"find", Find, METH_O, nullptr},
    {"_keys_with_prefix", KeysWithPrefix, METH_O, nullptr},
    {"_importable_names", ImportableNames, METH_O, nullptr},
    {"_install_exec_module", InstallExecModule, METH_O, nullptr},
    {"_static_code", StaticCode, METH_O, nullptr},
    {"_interrupt_mark", InterruptMark, METH_VARARGS, nullptr},
    {"_suggestion", Suggestion, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool AddStoreFunctions(PyObject* module)
{
    PyObject* dict = PyModule_GetDict(module);
    TPyRef name(PyModule_GetNameObject(module));
    if (!name) {
        return false;
    }
    for (PyMethodDef* def = StoreFunctions; def->ml_name; ++def) {
        TPyRef func(PyCFunction_NewEx(def, module, name.Get()));
        if (!func || PyDict_SetItemString(dict, def->ml_name, func.Get()) < 0) {
            return false;
        }
    }
    return true;
}

PyObject* ResCreate(PyObject* spec, PyModuleDef*)
{
    return State.Create(spec);
}

int ResExec(PyObject* module)
{
    int started = State.BeginExec(module);
    if (started != 0) {
        return started < 0 ? -1 : 0;
    }
    PyObject* dict = PyModule_GetDict(module);
    bool ok = NPyRuntime::ImportNames(dict, "_codecs", {"utf_8_decode", "utf_8_encode"}) &&
        AddStoreFunctions(module) &&
        NPyRuntime::RunStoredBody(dict, "library/python/runtime_py3/__res.py", "__res") &&
        NPyRuntime::RunStoredBody(dict, "library/python/runtime_py3/importer.py", "__res");
    State.EndExec(ok);
    return ok ? 0 : -1;
}

PyModuleDef_Slot Slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(ResCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(ResExec)},
    {0, nullptr},
};

PyModuleDef Definition = {
    PyModuleDef_HEAD_INIT,
    "__res",
    nullptr,
    0,
    nullptr,
    Slots,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* InitRes()
{
    return PyModuleDef_Init(&Definition);
}

struct TRegistrar
{
    TRegistrar()
    {
        PyImport_AppendInittab("__res", InitRes);
    }
} Registrar;
}
