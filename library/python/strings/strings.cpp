// Built-in module library.python.strings.strings: conversions between bytes
// and text with fixed defaults, deep conversion of nested containers, and
// guesses of the locale, file-system and stream encodings.
// Every function runs under the interpreter lock; the two memoized guesses
// keep their answers for the life of the process.
#include <library/python/capi/capi.h>

#include <string>

namespace {

using NPyCapi::ModuleGlobal;
using NPyCapi::TPyRef;

// Serves both as the module's name in its definition and as the name of its logger.
const char* const ModuleName = "library.python.strings.strings";

// The value of DEFAULT_ENCODING when the module initialised: the default of
// every parameter that names an encoding.
PyObject* DefaultEncoding = nullptr;


// Calls a function through the module's own binding of its name instead of calling the C++
// function directly. args must be a tuple and kwargs a dict or null. The result is a new
// reference, or null with an exception set.
PyObject* CallGlobal(PyObject* module, const char* name, PyObject* args, PyObject* kwargs = nullptr)
{
    PyObject* fn = ModuleGlobal(module, name);
    if (!fn) {
        return nullptr;
    }
    return PyObject_Call(fn, args, kwargs);
}

// Removes at most one occurrence of the prefix: "aab" without "a" gives "ab". It relies only on
// el's own startswith and slicing, so str and bytes both work as long as el and prefix are of the
// same kind. When the prefix does not match, el itself is returned, not a copy.
PyObject* LeftStrip(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"el", "prefix", nullptr};
    PyObject* el;
    PyObject* prefix;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:left_strip", const_cast<char**>(kwlist), &el, &prefix)) {
        return nullptr;
    }
    TPyRef starts(PyObject_CallMethod(el, "startswith", "O", prefix));
    if (!starts) {
        return nullptr;
    }
    const int truth = PyObject_IsTrue(starts.Get());
    if (truth < 0) {
        return nullptr;
    }
    if (truth) {
        const Py_ssize_t len = PyObject_Size(prefix);
        if (len < 0) {
            return nullptr;
        }
        // The upper bound is clipped to the length of el, so this is el[len:]: "foobar" with the
        // prefix "foo" gives "bar".
        return PySequence_GetSlice(el, len, PY_SSIZE_T_MAX);
    }
    return Py_NewRef(el);
}

// bytes and str come back as the same object, without any decoding; other values go through str().
// An error other than the Unicode ones tested here reaches the caller unchanged.
PyObject* ToBasestring(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"value", nullptr};
    PyObject* value;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:to_basestring", const_cast<char**>(kwlist), &value)) {
        return nullptr;
    }
    if (PyBytes_Check(value) || PyUnicode_Check(value)) {
        return Py_NewRef(value);
    }
    PyObject* text = PyObject_Str(value);
    if (text || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        return text;
    }
    PyErr_Clear();
    text = PyObject_Str(value);
    if (text || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        return text;
    }
    PyErr_Clear();
    return PyObject_Repr(value);
}

PyObject* ToUnicodeImpl(PyObject* module, PyObject* value, PyObject* fromEnc)
{
    if (PyUnicode_Check(value)) {
        return Py_NewRef(value);
    }
    if (PyBytes_Check(value)) {
        PyObject* policy = ModuleGlobal(module, "ENCODING_ERRORS_POLICY");
        if (!policy) {
            return nullptr;
        }
        return PyObject_CallMethod(value, "decode", "OO", fromEnc, policy);
    }
    return PyObject_Str(value);
}

PyObject* ToUnicode(PyObject* module, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"value", "from_enc", nullptr};
    PyObject* value;
    PyObject* fromEnc = DefaultEncoding;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:to_unicode", const_cast<char**>(kwlist), &value, &fromEnc)) {
        return nullptr;
    }
    return ToUnicodeImpl(module, value, fromEnc);
}

// Produces bytes. Input that is already bytes is recoded only if from_enc is given and differs
// from to_enc; it then passes through to_unicode and is encoded again like any text.
PyObject* ToStr(PyObject* module, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"value", "to_enc", "from_enc", nullptr};
    PyObject* value;
    PyObject* toEnc = DefaultEncoding;
    PyObject* fromEnc = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:to_str", const_cast<char**>(kwlist), &value, &toEnc, &fromEnc)) {
        return nullptr;
    }
    TPyRef current(Py_NewRef(value));
    if (PyBytes_Check(value)) {
        // Without from_enc nothing tells how to read the bytes, so they are returned untouched,
        // whatever to_enc says.
        if (fromEnc == Py_None) {
            return current.Release();
        }
        // This compares the names and not the codecs: "UTF-8" and "utf-8" count as different. The
        // bytes then take the full round trip, in which invalid ones are replaced; with equal
        // names they are returned unchecked.
        const int same = PyObject_RichCompareBool(fromEnc, toEnc, Py_EQ);
        if (same < 0) {
            return nullptr;
        }
        if (same) {
            return current.Release();
        }
        TPyRef callArgs(PyTuple_Pack(1, value));
        TPyRef callKwargs(Py_BuildValue("{s:O}", "from_enc", fromEnc));
        if (!callArgs || !callKwargs) {
            return nullptr;
        }
        current.Reset(CallGlobal(module, "to_unicode", callArgs.Get(), callKwargs.Get()));
        if (!current) {
            return nullptr;
        }
    }
    if (PyUnicode_Check(current.Get())) {
        PyObject* policy = ModuleGlobal(module, "ENCODING_ERRORS_POLICY");
        if (!policy) {
            return nullptr;
        }
        return PyObject_CallMethod(current.Get(), "encode", "OO", toEnc, policy);
    }
    // Neither text nor bytes: the bytes constructor decides. A list of small integers such as [65,
    // 66] gives b"AB", and an object it cannot take raises TypeError.
    return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), current.Get());
}

// Declared ahead because containers and their elements convert each other recursively.
PyObject* ConvertDeepImpl(PyObject* x, PyObject* enc, PyObject* convert, PyObject* relaxed);

// A new plain list or tuple of the converted elements of a list or a tuple.
PyObject* ConvertSequence(PyObject* x, PyObject* enc, PyObject* convert, PyObject* relaxed, bool tuple)
{
    // An exact list or tuple is used directly, with a new reference; a subclass is first iterated
    // into a list.
    TPyRef items(PySequence_Fast(x, "expected a sequence"));
    if (!items) {
        return nullptr;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.Get());
    TPyRef result(tuple ? PyTuple_New(n) : PyList_New(n));
    if (!result) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = ConvertDeepImpl(PySequence_Fast_GET_ITEM(items.Get(), i), enc, convert, relaxed);
        if (!item) {
            return nullptr;
        }
        // Both macros take over the reference to item, so it must not be released here. They do
        // not release an old element either, which is right only because the result is new and its
        // slots are still empty. If a later element fails, the partly filled result is simply
        // dropped.
        if (tuple) {
            PyTuple_SET_ITEM(result.Get(), i, item);
        } else {
            PyList_SET_ITEM(result.Get(), i, item);
        }
    }
    return result.Release();
}

// Chooses by type: None stays None, text and bytes go to convert(x, enc), and dicts, lists and
// tuples are rebuilt as plain new containers with subclasses reduced to the base type. What
// remains depends on relaxed.
PyObject* ConvertDeepUnguarded(PyObject* x, PyObject* enc, PyObject* convert, PyObject* relaxed)
{
    if (x == Py_None) {
        Py_RETURN_NONE;
    }
    if (PyUnicode_Check(x) || PyBytes_Check(x)) {
        return PyObject_CallFunctionObjArgs(convert, x, enc, nullptr);
    }
    if (PyDict_Check(x)) {
        TPyRef result(PyDict_New());
        // A list of the pairs taken beforehand, so a converter that changes the dict does not
        // disturb the loop. For a dict subclass the pairs come from its own items(), hence the
        // check of their shape below.
        TPyRef items(PyMapping_Items(x));
        if (!result || !items) {
            return nullptr;
        }
        const Py_ssize_t n = PyList_GET_SIZE(items.Get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.Get(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                PyErr_SetString(PyExc_TypeError, "items() must yield pairs");
                return nullptr;
            }
            // Keys go straight to the converter, whatever their type, while values are converted
            // deeply. With to_unicode, {1: 1} becomes {"1": 1}: the key is turned into text and
            // the integer value is kept. Keys that become equal collapse into one entry, which
            // holds the later value: {1: "a", "1": "b"} gives {"1": "b"}.
            TPyRef key(PyObject_CallFunctionObjArgs(convert, PyTuple_GET_ITEM(pair, 0), enc, nullptr));
            if (!key) {
                return nullptr;
            }
            TPyRef value(ConvertDeepImpl(PyTuple_GET_ITEM(pair, 1), enc, convert, relaxed));
            if (!value || PyDict_SetItem(result.Get(), key.Get(), value.Get()) < 0) {
                return nullptr;
            }
        }
        return result.Release();
    }
    if (PyList_Check(x)) {
        return ConvertSequence(x, enc, convert, relaxed, false);
    }
    if (PyTuple_Check(x)) {
        return ConvertSequence(x, enc, convert, relaxed, true);
    }
    // Reached only for types not handled above, so the truth of relaxed is not evaluated
    // otherwise. In relaxed mode the object itself is returned; a set, for example, keeps its
    // elements unconverted.
    const int truth = PyObject_IsTrue(relaxed);
    if (truth < 0) {
        return nullptr;
    }
    if (truth) {
        return Py_NewRef(x);
    }
    PyErr_SetString(PyExc_TypeError, "unsupported type");
    return nullptr;
}

// The entry point for each nested value. Recursion from the containers must come through here and
// not call ConvertDeepUnguarded directly, or the depth would go uncounted.
PyObject* ConvertDeepImpl(PyObject* x, PyObject* enc, PyObject* convert, PyObject* relaxed)
{
    // A self-referencing container ends in RecursionError, not in a crash.
    if (Py_EnterRecursiveCall(" in _convert_deep")) {
        return nullptr;
    }
    PyObject* result = ConvertDeepUnguarded(x, enc, convert, relaxed);
    // Must run once for each successful entry, on failure of the conversion too, which is why the
    // result is held first. A refused entry must not be left.
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* ConvertDeep(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"x", "enc", "convert", "relaxed", nullptr};
    PyObject* x;
    PyObject* enc;
    PyObject* convert;
    PyObject* relaxed = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:_convert_deep", const_cast<char**>(kwlist), &x, &enc, &convert, &relaxed)) {
        return nullptr;
    }
    return ConvertDeepImpl(x, enc, convert, relaxed);
}

// The three deep converters differ in the converter they pass.
PyObject* DeepWith(PyObject* module, PyObject* args, PyObject* kwargs, const char* fname, PyObject* convert)
{
    static const char* kwlist[] = {"x", "enc", "relaxed", nullptr};
    PyObject* x;
    PyObject* enc = DefaultEncoding;
    PyObject* relaxed = Py_True;
    // The part after the colon is the function name that argument errors show, for example
    // "O|OO:unicodize_deep".
    std::string format = "O|OO:";
    format += fname;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(kwlist), &x, &enc, &relaxed)) {
        return nullptr;
    }
    // Positional, so the order must match the parameters of _convert_deep: x, enc, convert,
    // relaxed.
    TPyRef callArgs(PyTuple_Pack(4, x, enc, convert, relaxed));
    if (!callArgs) {
        return nullptr;
    }
    return CallGlobal(module, "_convert_deep", callArgs.Get());
}

// The converter is called with two arguments, so enc becomes the from_enc of to_unicode: the
// encoding the bytes are read in.
PyObject* UnicodizeDeep(PyObject* module, PyObject* args, PyObject* kwargs)
{
    PyObject* convert = ModuleGlobal(module, "to_unicode");
    return convert ? DeepWith(module, args, kwargs, "unicodize_deep", convert) : nullptr;
}

// Here enc lands in the to_enc of to_str and from_enc stays None: text is encoded to enc, while
// bytes already present are kept as they are. ["ab", b"cd"] gives [b"ab", b"cd"].
PyObject* StringizeDeep(PyObject* module, PyObject* args, PyObject* kwargs)
{
    PyObject* convert = ModuleGlobal(module, "to_str");
    return convert ? DeepWith(module, args, kwargs, "stringize_deep", convert) : nullptr;
}

// six.ensure_str is strict, unlike the converters of this module: undecodable bytes raise instead
// of being replaced, and a dict key that is neither text nor bytes raises TypeError.
PyObject* EnsureStrDeep(PyObject* module, PyObject* args, PyObject* kwargs)
{
    PyObject* six = ModuleGlobal(module, "six");
    if (!six) {
        return nullptr;
    }
    TPyRef convert(PyObject_GetAttrString(six, "ensure_str"));
    return convert ? DeepWith(module, args, kwargs, "ensure_str_deep", convert.Get()) : nullptr;
}

// Unwrapped body of locale_encoding; the module exports it memoized.
PyObject* LocaleEncodingImpl(PyObject* module, PyObject*)
{
    PyObject* locale = ModuleGlobal(module, "locale");
    if (!locale) {
        return nullptr;
    }
    TPyRef encoding;
    {
        TPyRef loc(PyObject_CallMethod(locale, "getdefaultlocale", nullptr));
        if (loc) {
            // The pair is (language, encoding), for example ("en_US", "UTF-8"). If either call
            // fails, encoding stays null and the exception stays pending for the handling below.
            encoding.Reset(PySequence_GetItem(loc.Get(), 1));
        }
    }
    if (encoding) {
        const int truth = PyObject_IsTrue(encoding.Get());
        if (truth < 0) {
            return nullptr;
        }
        if (truth) {
            PyObject* codecs = ModuleGlobal(module, "codecs");
            if (!codecs) {
                return nullptr;
            }
            // Checks only that Python has a codec of this name; the locale's own spelling is what
            // gets returned. Dropping the encoding on failure leads to the same error handling as
            // a failed locale query.
            TPyRef info(PyObject_CallMethod(codecs, "lookup", "O", encoding.Get()));
            if (!info) {
                encoding.Reset(nullptr);
            }
        }
        // An empty or None encoding also leaves here, without a lookup and without a log entry.
        if (encoding) {
            return encoding.Release();
        }
    }
    // From here on an exception is pending. An unknown codec (LookupError) is logged quietly and a
    // malformed locale (ValueError) as a warning, and both end in None. Other exceptions go to the
    // caller.
    const char* level = nullptr;
    if (PyErr_ExceptionMatches(PyExc_LookupError)) {
        level = "debug";
    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        level = "warning";
    } else {
        return nullptr;
    }
    // The error is taken into a local object before the logger is called, since Python code must
    // not be run with an exception pending.
    const NPyCapi::TFetchedError error;
    PyObject* logger = ModuleGlobal(module, "logger");
    if (!logger) {
        return nullptr;
    }
    // The message and its value are passed separately, and the logger formats them if the record
    // is emitted. None stands in for a missing value, as a null object cannot be passed.
    TPyRef logged(PyObject_CallMethod(logger, level, "sO", "Cannot get system locale: %s", error.Value() ? error.Value() : Py_None));
    if (!logged) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* FsEncoding(PyObject* module, PyObject*)
{
    PyObject* sys = ModuleGlobal(module, "sys");
    return sys ? PyObject_CallMethod(sys, "getfilesystemencoding", nullptr) : nullptr;
}

// Asks the memoized locale_encoding of the module, and falls back to DEFAULT_ENCODING when that
// gives None or an empty name. An exception raised there is passed on and does not lead to the
// fallback.
PyObject* GuessDefaultEncoding(PyObject* module, PyObject*)
{
    TPyRef noArgs(PyTuple_New(0));
    if (!noArgs) {
        return nullptr;
    }
    TPyRef encoding(CallGlobal(module, "locale_encoding", noArgs.Get()));
    if (!encoding) {
        return nullptr;
    }
    const int truth = PyObject_IsTrue(encoding.Get());
    if (truth < 0) {
        return nullptr;
    }
    if (truth) {
        return encoding.Release();
    }
    PyObject* fallback = ModuleGlobal(module, "DEFAULT_ENCODING");
    return fallback ? Py_NewRef(fallback) : nullptr;
}

// Unwrapped body of get_stream_encoding; the module exports it memoized.
PyObject* GetStreamEncodingImpl(PyObject* module, PyObject* stream)
{
    // A stream without this attribute raises AttributeError; only an attribute that is None or
    // empty leads to the default.
    TPyRef encoding(PyObject_GetAttrString(stream, "encoding"));
    if (!encoding) {
        return nullptr;
    }
    const int truth = PyObject_IsTrue(encoding.Get());
    if (truth < 0) {
        return nullptr;
    }
    if (truth) {
        PyObject* codecs = ModuleGlobal(module, "codecs");
        if (!codecs) {
            return nullptr;
        }
        TPyRef info(PyObject_CallMethod(codecs, "lookup", "O", encoding.Get()));
        if (info) {
            return encoding.Release();
        }
        // An unknown codec means the default encoding. The error has to be cleared first, since
        // returning a value with an exception pending is itself an error.
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) {
            return nullptr;
        }
        PyErr_Clear();
    }
    PyObject* fallback = ModuleGlobal(module, "DEFAULT_ENCODING");
    return fallback ? Py_NewRef(fallback) : nullptr;
}

PyObject* Encode(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"value", "encoding", nullptr};
    PyObject* value;
    PyObject* encoding = DefaultEncoding;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:encode", const_cast<char**>(kwlist), &value, &encoding)) {
        return nullptr;
    }
    TPyRef text(Py_NewRef(value));
    if (PyBytes_Check(value)) {
        text.Reset(PyObject_CallMethod(value, "decode", "Os", encoding, "ignore"));
        if (!text) {
            return nullptr;
        }
    }
    return PyObject_CallMethod(text.Get(), "encode", "O", encoding);
}

// The flags make the interpreter call fn with three arguments: module, args and kwargs. The casts
// hide the real signature from the compiler, so a function with other parameters would be accepted
// here and fail when called.
#define K_KW_METHOD(name, fn) \
    { \
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, nullptr \
    }

PyMethodDef Methods[] = {
    K_KW_METHOD("left_strip", LeftStrip),
    K_KW_METHOD("to_basestring", ToBasestring),
    K_KW_METHOD("to_unicode", ToUnicode),
    K_KW_METHOD("to_str", ToStr),
    K_KW_METHOD("_convert_deep", ConvertDeep),
    K_KW_METHOD("unicodize_deep", UnicodizeDeep),
    K_KW_METHOD("ensure_str_deep", EnsureStrDeep),
    K_KW_METHOD("stringize_deep", StringizeDeep),
    K_KW_METHOD("encode", Encode),
    {"fs_encoding", FsEncoding, METH_NOARGS, nullptr},
    {"guess_default_encoding", GuessDefaultEncoding, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#undef K_KW_METHOD

// These two stay out of Methods because the module exports only their memoized wrappers. They must
// be static, as the function objects made in AddMemoized keep pointing to them.
PyMethodDef LocaleEncodingDef = {"locale_encoding", LocaleEncodingImpl, METH_NOARGS, nullptr};
PyMethodDef GetStreamEncodingDef = {"get_stream_encoding", GetStreamEncodingImpl, METH_O, nullptr};

// The size of -1 says that the module keeps its state in globals, here DefaultEncoding, and so has
// no state for each interpreter.
PyModuleDef ModuleDef = {
    PyModuleDef_HEAD_INIT,
    ModuleName,
    nullptr,
    -1,
    Methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int AddImported(PyObject* module, const char* bindAs, const char* moduleName)
{
    TPyRef imported(PyImport_ImportModule(moduleName));
    if (!imported) {
        return -1;
    }
    // Adds a reference of its own, so the local one is still released on return.
    return PyModule_AddObjectRef(module, bindAs, imported.Get());
}

// memoize()(fn), bound in the module under the function's name.
int AddMemoized(PyObject* module, PyObject* memoize, PyMethodDef* def)
{
    TPyRef moduleName(PyModule_GetNameObject(module));
    if (!moduleName) {
        return -1;
    }
    // The module is passed as self, which is how the unwrapped function receives it as its first
    // argument when the wrapper calls it.
    TPyRef raw(PyCFunction_NewEx(def, module, moduleName.Get()));
    if (!raw) {
        return -1;
    }
    // memoize is a factory: called without arguments, it returns the decorator that is then
    // applied to the function.
    TPyRef decorator(PyObject_CallNoArgs(memoize));
    if (!decorator) {
        return -1;
    }
    TPyRef wrapped(PyObject_CallOneArg(decorator.Get(), raw.Get()));
    if (!wrapped) {
        return -1;
    }
    return PyModule_AddObjectRef(module, def->ml_name, wrapped.Get());
}

// The order matters: the logger needs the logging module bound by the loop, and the wrappers need
// memoize. The functions listed in Methods are already bound when this runs. Failure returns -1
// with an exception set.
int InitModule(PyObject* module)
{
    if (PyModule_AddStringConstant(module, "DEFAULT_ENCODING", "utf-8") < 0 ||
        PyModule_AddStringConstant(module, "ENCODING_ERRORS_POLICY", "replace") < 0) {
        return -1;
    }
    DefaultEncoding = PyDict_GetItemString(PyModule_GetDict(module), "DEFAULT_ENCODING");
    // The lookup gives a borrowed reference. This one is never given back, so the parameter
    // defaults stay valid even if the module attribute is later rebound.
    Py_INCREF(DefaultEncoding);

    // Bound as attributes of the module because the functions above fetch them from it by name at
    // each call.
    for (const char* name : {"locale", "logging", "six", "sys", "codecs"}) {
        if (AddImported(module, name, name) < 0) {
            return -1;
        }
    }
    TPyRef func(PyImport_ImportModule("library.python.func"));
    if (!func) {
        return -1;
    }
    TPyRef memoize(PyObject_GetAttrString(func.Get(), "memoize"));
    if (!memoize || PyModule_AddObjectRef(module, "memoize", memoize.Get()) < 0) {
        return -1;
    }
    TPyRef logger(PyObject_CallMethod(ModuleGlobal(module, "logging"), "getLogger", "s", ModuleName));
    if (!logger || PyModule_AddObjectRef(module, "logger", logger.Get()) < 0) {
        return -1;
    }
    if (AddMemoized(module, memoize.Get(), &LocaleEncodingDef) < 0 ||
        AddMemoized(module, memoize.Get(), &GetStreamEncodingDef) < 0) {
        return -1;
    }
    // to_text is a second name for the same function object as to_basestring.
    PyObject* toBasestring = ModuleGlobal(module, "to_basestring");
    if (!toBasestring || PyModule_AddObjectRef(module, "to_text", toBasestring) < 0) {
        return -1;
    }
    return 0;
}

} // namespace

PyMODINIT_FUNC PyInit_strings()
{
    // If initialisation fails part way, the module object is released here and the import raises
    // the pending exception.
    TPyRef module(PyModule_Create(&ModuleDef));
    if (!module || InitModule(module.Get()) < 0) {
        return nullptr;
    }
    return module.Release();
}
