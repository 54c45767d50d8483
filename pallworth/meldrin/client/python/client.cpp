// Built-in module pallworth.meldrin.client.python.client: the log-shipping client for
// Python. Two classes, Client and ClientSession, convert their arguments into the
// native client's parameters and forward to it. Every call runs with the interpreter
// lock held, the native calls included. Bad arguments raise: a value that does not
// convert never becomes a silent default (a zero reconnect delay, an empty payload).

#include <library/python/capi/arguments.h>
#include <library/python/capi/capi.h>
#include <library/python/capi/native_errors.h>

#include <pallworth/meldrin/client/cpp/client.h>

#include <library/cpp/logger/log.h>

#include <util/generic/hash.h>
#include <util/generic/ptr.h>
#include <util/generic/string.h>

#include <cstring>
#include <new>

using NPyCapi::BindArguments;
using NPyCapi::CallNative;
using NPyCapi::TPyRef;

namespace {
// The same dotted path is spelled out in the type names, in the function names given to Fail and,
// with underscores, in the PyInit function; a rename has to change them together.
const char* const ModuleName = "pallworth.meldrin.client.python.client";
const char* const SourceFile = "pallworth/meldrin/client/python/client.cpp";

// The interpreter that first created the module, and the executed module.
// The module keeps process-wide native state: one interpreter only.
NPyCapi::TOneInterpreterGuard InterpreterGuard;
// A strong reference, set as the last step of a successful ExecModule and kept from then on.
// CreateModule returns it on a repeated import, and ToLogPriority finds logging through it.
PyObject* Module = nullptr;

// A traceback entry named after the failing function, as the Python callers see it.
template <class T>
T Fail(const char* function, int line, T result)
{
    // The entry is added to the exception already raised, so Fail must be called with one set. T
    // follows the caller's error value: -1 for __init__, nullptr for methods.
    _PyTraceback_Add(function, SourceFile, line);
    return result;
}

// Python allocates this as raw memory and runs no C++ constructors, so ClientNew constructs the
// two native members in place and ClientDealloc destroys them by hand.
struct TClientObject
{
    PyObject_HEAD
        TIntrusivePtr<NMeldrin::IClient>
            Client;
    TLog Log;
};

// Owner is a strong reference to the Client that created the session, or None. It keeps that
// client alive as long as the session, and it can be part of a reference cycle, which is why this
// type takes part in garbage collection.
struct TClientSessionObject
{
    PyObject_HEAD
        TIntrusivePtr<NMeldrin::IClientSession>
            Session;
    PyObject* Owner;
};

// Declared ahead because RefuseToPickle and WrapSession use ClientSessionType before its
// definition.
extern PyTypeObject ClientType;
extern PyTypeObject ClientSessionType;

// Bytes of an object: None is empty, bytes as they are, str through its encode
// method with "utf8", anything else through str() in UTF-8.
bool ToString(PyObject* value, TString& result)
{
    if (value == Py_None) {
        result = TString();
        return true;
    }
    TPyRef bytes;
    // The type must match exactly, so subclasses of bytes and str take the str() branch below,
    // like an int: 5 becomes "5".
    if (Py_IS_TYPE(value, &PyBytes_Type)) {
        bytes.Reset(Py_NewRef(value));
    } else if (Py_IS_TYPE(value, &PyUnicode_Type)) {
        bytes.Reset(PyObject_CallMethod(value, "encode", "s", "utf8"));
        // The PyBytes macros below do not check the type of their argument, so it has to be
        // settled here.
        if (bytes && !PyBytes_Check(bytes.Get())) {
            PyErr_Format(PyExc_TypeError, "encode() returned %.200s, not bytes", Py_TYPE(bytes.Get())->tp_name);
            return false;
        }
    } else {
        TPyRef text(PyObject_Str(value));
        if (!text) {
            return false;
        }
        bytes.Reset(PyUnicode_AsUTF8String(text.Get()));
    }
    // Covers a failed encode in either branch, for example a lone surrogate; the Python exception
    // is already set.
    if (!bytes) {
        return false;
    }
    // The size is passed explicitly, so zero bytes inside the value are kept.
    result = TString(PyBytes_AS_STRING(bytes.Get()), PyBytes_GET_SIZE(bytes.Get()));
    return true;
}

// Subclasses of dict, such as OrderedDict, are refused too.
bool CheckExactDict(PyObject* value)
{
    if (!PyDict_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Expected %.16s, got %.200s", "dict", Py_TYPE(value)->tp_name);
        return false;
    }
    return true;
}

// The pairs of meta.items(), in the dict's order: the value converted first, then the
// key; a later key with the same bytes overwrites.
bool ConvertMeta(PyObject* meta, THashMap<TString, TString>& result)
{
    TPyRef items(PyObject_CallMethod(meta, "items", nullptr));
    TPyRef iterator(items ? PyObject_GetIter(items.Get()) : nullptr);
    if (!iterator) {
        return false;
    }
    // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (TPyRef pair{PyIter_Next(iterator.Get())}) {
        if (!PyTuple_Check(pair.Get()) || PyTuple_GET_SIZE(pair.Get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "meta items must be pairs");
            return false;
        }
        TString key;
        TString value;
        if (!ToString(PyTuple_GET_ITEM(pair.Get(), 1), value) || !ToString(PyTuple_GET_ITEM(pair.Get(), 0), key)) {
            return false;
        }
        // Keys that differ in Python can meet here: {1: "a", "1": "b"} leaves one entry, "1" with
        // "b".
        result[key] = value;
    }
    return !PyErr_Occurred();
}

// An unsigned 64-bit integer from an int, or from an object with an integer
// conversion (a float truncates toward zero).
bool ToUnsigned(PyObject* value, const char* typeName, unsigned long long& result)
{
    TPyRef number;
    // bool is a subclass of int, so True passes as 1.
    if (PyLong_Check(value)) {
        number.Reset(Py_NewRef(value));
    } else if (PyFloat_Check(value)) {
        // 2.9 becomes 2; NaN and infinity raise here.
        number.Reset(PyNumber_Long(value));
    } else {
        // The slot is called directly instead of PyNumber_Long, which would also parse text: the
        // string "12" is refused because str has no nb_int.
        PyNumberMethods* methods = Py_TYPE(value)->tp_as_number;
        if (!methods || !methods->nb_int) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return false;
        }
        number.Reset(methods->nb_int(value));
    }
    if (!number) {
        return false;
    }
    // An __int__ written in Python can return anything, and a direct slot call does not check it.
    if (!PyLong_Check(number.Get())) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return false;
    }
    // Py_False serves as a ready-made integer 0. The test comes after truncation, so -0.5 has
    // already become 0 and is accepted, while -1 is refused.
    const int sign = PyObject_RichCompareBool(number.Get(), Py_False, Py_LT);
    if (sign < 0) {
        return false;
    }
    if (sign) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", typeName);
        return false;
    }
    result = PyLong_AsUnsignedLongLong(number.Get());
    // The largest 64-bit value looks the same as the error marker, so only a pending exception
    // means failure: 2**64 - 1 is accepted and 2**64 raises OverflowError.
    return !(result == static_cast<unsigned long long>(-1) && PyErr_Occurred());
}

bool ToSize(PyObject* value, size_t& result)
{
    unsigned long long number = 0;
    if (!ToUnsigned(value, "size_t", number)) {
        return false;
    }
    result = static_cast<size_t>(number);
    return true;
}

// d.total_seconds() * 1000000 as whole microseconds.
bool ToDuration(PyObject* value, TDuration& result)
{
    // Any object with total_seconds() will do; a plain number raises AttributeError. Each step
    // runs only if the one before succeeded, so the first exception is the one reported. A
    // timedelta of 1.5 seconds gives 1500000 microseconds, and a negative one is refused by
    // ToUnsigned.
    TPyRef seconds(PyObject_CallMethod(value, "total_seconds", nullptr));
    TPyRef factor(seconds ? PyLong_FromLong(1000000) : nullptr);
    TPyRef product(factor ? PyNumber_Multiply(seconds.Get(), factor.Get()) : nullptr);
    TPyRef integer(product ? PyNumber_Long(product.Get()) : nullptr);
    if (!integer) {
        return false;
    }
    unsigned long long micros = 0;
    if (!ToUnsigned(integer.Get(), "uint64_t", micros)) {
        return false;
    }
    result = TDuration::MicroSeconds(micros);
    return true;
}

// The priority of a value equal to one of logging's levels; -1 for any other value and
// -2 when the comparison itself failed.
int ToLogPriority(PyObject* level)
{
    // The lookup returns a borrowed reference. It fails until ExecModule has completed, since
    // Module is null up to then.
    PyObject* logging = Module ? PyDict_GetItemString(PyModule_GetDict(Module), "logging") : nullptr;
    if (!logging) {
        PyErr_SetString(PyExc_NameError, "name 'logging' is not defined");
        return -2;
    }
    const std::pair<const char*, ELogPriority> levels[] = {
        {"CRITICAL", TLOG_CRIT},
        {"ERROR", TLOG_ERR},
        {"WARNING", TLOG_WARNING},
        {"INFO", TLOG_INFO},
        {"DEBUG", TLOG_DEBUG},
        {"NOTSET", TLOG_RESOURCES},
    };
    for (const auto& [name, priority] : levels) {
        TPyRef value(PyObject_GetAttrString(logging, name));
        if (!value) {
            return -2;
        }
        // Compared with Python's ==, so 20 and 20.0 both mean INFO. 25 and the string "INFO" equal
        // none of the levels and lead to -1.
        const int equal = PyObject_RichCompareBool(level, value.Get(), Py_EQ);
        if (equal < 0) {
            return -2;
        }
        if (equal) {
            return priority;
        }
    }
    return -1;
}

// Serves __reduce__ and __setstate__ of both types. The native pointers have no Python form, so
// copying through the pickle protocol fails as well. Instances of subclasses get the message of
// their base.
PyObject* RefuseToPickle(PyObject* self, PyObject*)
{
    if (PyObject_TypeCheck(self, &ClientSessionType)) {
        PyErr_SetString(PyExc_TypeError, "self._session cannot be converted to a Python object for pickling");
    } else {
        PyErr_SetString(PyExc_TypeError, "self._client,self._log cannot be converted to a Python object for pickling");
    }
    return nullptr;
}

// Client

PyObject* ClientNew(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
        return nullptr;
    }
    auto* client = reinterpret_cast<TClientObject*>(self);
    // Even if __init__ fails or is not run, both members are now valid and empty: ClientDealloc
    // can destroy them, and create_session can recognise the null Client.
    new (&client->Client) TIntrusivePtr<NMeldrin::IClient>();
    new (&client->Log) TLog();
    return self;
}

// The reference to the native client is dropped while Log still exists. The explicit destructor
// calls are needed because tp_free only returns the memory.
void ClientDealloc(PyObject* self)
{
    auto* client = reinterpret_cast<TClientObject*>(self);
    client->Client.Reset();
    client->Log.~TLog();
    client->Client.~TIntrusivePtr<NMeldrin::IClient>();
    Py_TYPE(self)->tp_free(self);
}

// Arguments are converted one by one into native parameters, and the client is built from them at
// the end. The first failure returns -1 with its exception set and leaves client->Client as it
// was, which on a first call is null.
int ClientInit(PyObject* self, PyObject* args, PyObject* kwargs)
{
    // The order fixes the indexes into values below. Only uri is required; an argument that was
    // not given stays null.
    static const char* const names[] = {"uri", "shared_secret_key", "max_inflight_bytes", "log_level",
        "grpc_reconnect_delay", "grpc_max_message_size", "enable_fork_support"};
    PyObject* values[7] = {};
    const char* function = "pallworth.meldrin.client.python.client.Client.__init__";
    if (!BindArguments({"__init__", names, 1, 7}, args, kwargs, values)) {
        return Fail(function, __LINE__, -1);
    }
    auto* client = reinterpret_cast<TClientObject*>(self);
    TString uri;
    if (!ToString(values[0], uri)) {
        return Fail(function, __LINE__, -1);
    }
    // Held by pointer so that the construction can happen inside CallNative, where an exception
    // from it becomes a Python error.
    THolder<NMeldrin::TClientParameters> parameters;
    if (!CallNative([&] { parameters = MakeHolder<NMeldrin::TClientParameters>(uri); })) {
        return Fail(function, __LINE__, -1);
    }
    if (values[1] && values[1] != Py_None) {
        TString secret;
        if (!ToString(values[1], secret)) {
            return Fail(function, __LINE__, -1);
        }
        parameters->SetSharedSecretKey(secret);
    }
    // None means the same as leaving the argument out: the native default stays. A 0 is a value
    // and is passed on.
    if (values[2] && values[2] != Py_None) {
        size_t bytes = 0;
        if (!ToSize(values[2], bytes)) {
            return Fail(function, __LINE__, -1);
        }
        parameters->SetMaxInflightBytes(bytes);
    }
    if (!values[3] || values[3] == Py_None) {
        // Replaces a log left by an earlier __init__ on the same object.
        client->Log = TLog();
    } else {
        const int priority = ToLogPriority(values[3]);
        // -2 means that an exception is already set; -1, handled next, sets none, so the
        // ValueError is raised here.
        if (priority == -2) {
            return Fail(function, __LINE__, -1);
        }
        if (priority < 0) {
            TPyRef format(PyUnicode_FromString("unexpected log_level [{0}]"));
            // Formatting goes through Python's str.format. If the value's own formatting raises,
            // text is null and that exception is reported in place of the ValueError.
            TPyRef text(format ? PyObject_CallMethod(format.Get(), "format", "O", values[3]) : nullptr);
            if (text) {
                PyErr_SetObject(PyExc_ValueError, text.Get());
            }
            return Fail(function, __LINE__, -1);
        }
        if (!CallNative([&] { client->Log = TLog("cerr", static_cast<ELogPriority>(priority)); })) {
            return Fail(function, __LINE__, -1);
        }
    }
    parameters->SetLog(client->Log);
    if (values[4] && values[4] != Py_None) {
        TDuration delay;
        if (!ToDuration(values[4], delay)) {
            return Fail(function, __LINE__, -1);
        }
        parameters->SetGrpcReconnectDelay(delay);
    }
    if (values[5] && values[5] != Py_None) {
        size_t bytes = 0;
        if (!ToSize(values[5], bytes)) {
            return Fail(function, __LINE__, -1);
        }
        parameters->SetGrpcMaxMessageSize(bytes);
    }
    int forkSupport = 1;
    // Unlike the other options, None is not a request for the default here: it counts as false and
    // turns fork support off, while leaving the argument out keeps it on.
    if (values[6]) {
        forkSupport = PyObject_IsTrue(values[6]);
        if (forkSupport < 0) {
            return Fail(function, __LINE__, -1);
        }
    }
    parameters->SetEnableForkSupport(forkSupport != 0);
    TIntrusivePtr<NMeldrin::IClient> native;
    if (!CallNative([&] { native = NMeldrin::MakeClient(*parameters); })) {
        return Fail(function, __LINE__, -1);
    }
    // Stored only after MakeClient succeeded, so a failed second __init__ keeps the earlier
    // client.
    client->Client = std::move(native);
    return 0;
}

// Builds the object without SessionNew, so the members are constructed once with their final
// values. If the allocation fails, the parameter's destructor releases the native session
// reference.
PyObject* WrapSession(TIntrusivePtr<NMeldrin::IClientSession> session, PyObject* owner)
{
    PyObject* self = ClientSessionType.tp_alloc(&ClientSessionType, 0);
    if (!self) {
        return nullptr;
    }
    auto* wrapped = reinterpret_cast<TClientSessionObject*>(self);
    new (&wrapped->Session) TIntrusivePtr<NMeldrin::IClientSession>(std::move(session));
    wrapped->Owner = Py_NewRef(owner);
    return self;
}

PyObject* ClientCreateSession(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* const names[] = {"session_id", "meta"};
    PyObject* values[2] = {};
    const char* function = "pallworth.meldrin.client.python.client.Client.create_session";
    if (!BindArguments({"create_session", names, 0, 2}, args, kwargs, values)) {
        return Fail(function, __LINE__, nullptr);
    }
    auto* client = reinterpret_cast<TClientObject*>(self);
    // Reached when a subclass does not call the base __init__, or when __init__ raised and the
    // object was kept.
    if (!client->Client) {
        PyErr_SetString(PyExc_RuntimeError, "the client is not initialized: Client.__init__ did not complete");
        return Fail(function, __LINE__, nullptr);
    }
    NMeldrin::TSessionParameters parameters;
    if (values[0] && values[0] != Py_None) {
        TString id;
        if (!ToString(values[0], id)) {
            return Fail(function, __LINE__, nullptr);
        }
        parameters.SetSessionId(id);
    }
    if (values[1] && values[1] != Py_None) {
        if (!CheckExactDict(values[1])) {
            return Fail(function, __LINE__, nullptr);
        }
        THashMap<TString, TString> meta;
        if (!ConvertMeta(values[1], meta)) {
            return Fail(function, __LINE__, nullptr);
        }
        parameters.SetMeta(meta);
    }
    TIntrusivePtr<NMeldrin::IClientSession> session;
    if (!CallNative([&] { session = client->Client->CreateSession(parameters); })) {
        return Fail(function, __LINE__, nullptr);
    }
    // The new session holds a reference to self, so dropping the Python client does not destroy it
    // under a live session.
    return WrapSession(std::move(session), self);
}

// These functions take three arguments while PyCFunction takes two. METH_KEYWORDS tells the
// interpreter to pass the third, and the step through void (*)() avoids a cast warning. The null
// row ends the table.
PyMethodDef ClientMethods[] = {
    {"create_session", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ClientCreateSession)),
        METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__reduce__", RefuseToPickle, METH_NOARGS, nullptr},
    {"__setstate__", RefuseToPickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ClientSession

PyObject* SessionNew(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) {
        return nullptr;
    }
    // ClientSession() can be called from Python directly. It yields an object with a null Session,
    // which send and close refuse through CheckSession.
    auto* session = reinterpret_cast<TClientSessionObject*>(self);
    new (&session->Session) TIntrusivePtr<NMeldrin::IClientSession>();
    session->Owner = Py_NewRef(Py_None);
    return self;
}

// Owner is the one Python reference held here; the native pointer is not visible to the collector.
int SessionTraverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(reinterpret_cast<TClientSessionObject*>(self)->Owner);
    return 0;
}

int SessionClear(PyObject* self)
{
    auto* session = reinterpret_cast<TClientSessionObject*>(self);
    PyObject* owner = session->Owner;
    // None goes in before the old owner is released, because that release can run Python code
    // which reaches this object again.
    session->Owner = Py_NewRef(Py_None);
    Py_XDECREF(owner);
    return 0;
}

void SessionDealloc(PyObject* self)
{
    // Has to come first, so that the collector cannot visit the object while its members are being
    // torn down.
    PyObject_GC_UnTrack(self);
    auto* session = reinterpret_cast<TClientSessionObject*>(self);
    // The session's reference goes before Owner's, so the client is still alive when the session
    // is released.
    session->Session.Reset();
    session->Session.~TIntrusivePtr<NMeldrin::IClientSession>();
    Py_CLEAR(session->Owner);
    Py_TYPE(self)->tp_free(self);
}

bool CheckSession(TClientSessionObject* session)
{
    if (!session->Session) {
        PyErr_SetString(PyExc_RuntimeError, "the session is not initialized: sessions come from Client.create_session");
        return false;
    }
    return true;
}

// Returning None does not mean that the message was accepted: a native Send that drops one, for
// instance for its size, logs and counts it without raising.
PyObject* SessionSend(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* const names[] = {"payload", "ts", "meta"};
    PyObject* values[3] = {};
    const char* function = "pallworth.meldrin.client.python.client.ClientSession.send";
    // payload and ts are required, so the first two values are set below; meta may be null.
    if (!BindArguments({"send", names, 2, 3}, args, kwargs, values)) {
        return Fail(function, __LINE__, nullptr);
    }
    auto* session = reinterpret_cast<TClientSessionObject*>(self);
    if (!CheckSession(session)) {
        return Fail(function, __LINE__, nullptr);
    }
    NMeldrin::TClientMessage message;
    if (!ToString(values[0], message.Payload)) {
        return Fail(function, __LINE__, nullptr);
    }
    TPyRef factor(PyLong_FromLong(1000000));
    // ts is in seconds. Multiplying as Python objects keeps an int exact, and a float is truncated
    // afterwards: 1.5 becomes 1500000 microseconds. A negative ts raises OverflowError.
    TPyRef product(factor ? PyNumber_Multiply(values[1], factor.Get()) : nullptr);
    if (!product) {
        return Fail(function, __LINE__, nullptr);
    }
    unsigned long long micros = 0;
    if (!ToUnsigned(product.Get(), "uint64_t", micros)) {
        return Fail(function, __LINE__, nullptr);
    }
    message.Timestamp = TInstant::MicroSeconds(micros);
    if (values[2] && values[2] != Py_None) {
        // Constructed only when a dict was given: leaving meta out or passing None leaves it
        // unset, while {} gives a present but empty map.
        if (!CallNative([&] { message.Meta.ConstructInPlace(); })) {
            return Fail(function, __LINE__, nullptr);
        }
        if (!CheckExactDict(values[2]) || !ConvertMeta(values[2], *message.Meta)) {
            return Fail(function, __LINE__, nullptr);
        }
    }
    if (!CallNative([&] { session->Session->Send(std::move(message)); })) {
        return Fail(function, __LINE__, nullptr);
    }
    Py_RETURN_NONE;
}

PyObject* SessionClose(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* const names[] = {"close_timeout"};
    PyObject* values[1] = {};
    const char* function = "pallworth.meldrin.client.python.client.ClientSession.close";
    if (!BindArguments({"close", names, 0, 1}, args, kwargs, values)) {
        return Fail(function, __LINE__, nullptr);
    }
    auto* session = reinterpret_cast<TClientSessionObject*>(self);
    if (!CheckSession(session)) {
        return Fail(function, __LINE__, nullptr);
    }
    // Three seconds unless close_timeout is given; a zero timedelta is passed on as zero.
    TDuration timeout = TDuration::Seconds(3);
    if (values[0] && values[0] != Py_None && !ToDuration(values[0], timeout)) {
        return Fail(function, __LINE__, nullptr);
    }
    // The interpreter lock stays held while Close waits, so other Python threads can stand still
    // for up to the timeout.
    if (!CallNative([&] { session->Session->Close(timeout); })) {
        return Fail(function, __LINE__, nullptr);
    }
    Py_RETURN_NONE;
}

PyMethodDef SessionMethods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SessionSend)), METH_VARARGS | METH_KEYWORDS,
        nullptr},
    {"close", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SessionClose)), METH_VARARGS | METH_KEYWORDS,
        nullptr},
    {"__reduce__", RefuseToPickle, METH_NOARGS, nullptr},
    {"__setstate__", RefuseToPickle, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The remaining slots are filled in by PrepareTypes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject ClientType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "pallworth.meldrin.client.python.client.Client", // tp_name
    sizeof(TClientObject), // tp_basicsize
};

// The null in the header is the type's own type, which PyType_Ready fills in. The size covers the
// native members, so tp_alloc reserves room for them.
PyTypeObject ClientSessionType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "pallworth.meldrin.client.python.client.ClientSession", // tp_name
    sizeof(TClientSessionObject), // tp_basicsize
};
#pragma GCC diagnostic pop

// The slots must be set before PyType_Ready, which builds the method tables from them and inherits
// the rest. That includes tp_alloc and tp_free, so no object can be created before this has run.
bool PrepareTypes()
{
    ClientType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    ClientType.tp_new = ClientNew;
    ClientType.tp_init = ClientInit;
    ClientType.tp_dealloc = ClientDealloc;
    ClientType.tp_methods = ClientMethods;

    // Py_TPFLAGS_HAVE_GC goes together with the traverse and clear slots and with the untracking
    // in SessionDealloc.
    ClientSessionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    ClientSessionType.tp_new = SessionNew;
    ClientSessionType.tp_dealloc = SessionDealloc;
    ClientSessionType.tp_traverse = SessionTraverse;
    ClientSessionType.tp_clear = SessionClear;
    ClientSessionType.tp_methods = SessionMethods;
    return PyType_Ready(&ClientType) == 0 && PyType_Ready(&ClientSessionType) == 0;
}

// The first of two import steps: it makes a bare module with the import attributes taken from
// spec, and ExecModule fills it in.
PyObject* CreateModule(PyObject* spec, PyModuleDef*)
{
    if (!InterpreterGuard.Enter()) {
        return nullptr;
    }
    // A repeated import, for example after the entry was removed from sys.modules, gets the same
    // module, and ExecModule then returns at once.
    if (Module) {
        return Py_NewRef(Module);
    }
    TPyRef name(PyObject_GetAttrString(spec, "name"));
    TPyRef module(name ? PyModule_NewObject(name.Get()) : nullptr);
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.Get());
    const std::pair<const char*, const char*> copies[] = {
        {"loader", "__loader__"},
        {"origin", "__file__"},
        {"parent", "__package__"},
    };
    for (const auto& [from, to] : copies) {
        TPyRef value(PyObject_GetAttrString(spec, from));
        if (!value || PyDict_SetItemString(dict, to, value.Get()) < 0) {
            return nullptr;
        }
    }
    TPyRef locations(PyObject_GetAttrString(spec, "submodule_search_locations"));
    if (!locations) {
        return nullptr;
    }
    // The value is None for a module that is not a package, and such a module must not have a
    // __path__.
    if (locations.Get() != Py_None && PyDict_SetItemString(dict, "__path__", locations.Get()) < 0) {
        return nullptr;
    }
    return module.Release();
}

// Imports `name` relative to the module's package first, then absolutely.
PyObject* ImportTwice(PyObject* globals, const char* name, PyObject* fromList)
{
    // Level 1 is a relative import and depends on the __package__ that CreateModule stored; level
    // 0 below is absolute. Errors other than ImportError are passed on without a second try.
    PyObject* imported = PyImport_ImportModuleLevel(name, globals, nullptr, fromList, 1);
    if (!imported && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        imported = PyImport_ImportModuleLevel(name, globals, nullptr, fromList, 0);
    }
    return imported;
}

// Fills in the module: version check, types, then the imports that the conversions need. A failure
// at any step returns -1 with Module still null.
int ExecModule(PyObject* module)
{
    if (Module) {
        if (Module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
            "Module 'client' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    const char* runtime = Py_GetVersion();
    char compiled[16];
    std::snprintf(compiled, sizeof(compiled), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const size_t length = std::strlen(compiled);
    // The character after the prefix matters too: "3.1" is a prefix of "3.12.4", but the digit
    // that follows shows a different version.
    if (std::strncmp(runtime, compiled, length) != 0 || (runtime[length] >= '0' && runtime[length] <= '9')) {
        // The result is negative when warnings are turned into errors, and the import then fails.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "compiletime version %s of module '%.100s' does not match runtime version %s",
                compiled, ModuleName, runtime) < 0) {
            return -1;
        }
    }
    PyObject* dict = PyModule_GetDict(module);
    if (PyDict_SetItemString(dict, "__builtins__", PyEval_GetBuiltins()) < 0) {
        return -1;
    }
    PyObject* modules = PyImport_GetModuleDict();
    // Registers the module under its full name if that name is free; an existing entry is left
    // alone.
    if (!PyDict_GetItemString(modules, ModuleName) && PyDict_SetItemString(modules, ModuleName, module) < 0) {
        return -1;
    }
    if (!PrepareTypes() || PyModule_AddObjectRef(module, "ClientSession", reinterpret_cast<PyObject*>(&ClientSessionType)) < 0 ||
        PyModule_AddObjectRef(module, "Client", reinterpret_cast<PyObject*>(&ClientType)) < 0) {
        return -1;
    }
    {
        TPyRef fromList(Py_BuildValue("(s)", "PY3"));
        TPyRef six(fromList ? ImportTwice(dict, "six", fromList.Get()) : nullptr);
        TPyRef py3(six ? PyObject_GetAttrString(six.Get(), "PY3") : nullptr);
        // The truth value is not used; PyObject_IsTrue is called for the exception it may raise.
        if (!py3 || PyDict_SetItemString(dict, "PY3", py3.Get()) < 0 || PyObject_IsTrue(py3.Get()) < 0) {
            return -1;
        }
    }
    // ToLogPriority reads logging from this dict at each call, so the name has to be stored here.
    for (const char* name : {"time", "logging", "datetime"}) {
        TPyRef imported(ImportTwice(dict, name, nullptr));
        if (!imported || PyDict_SetItemString(dict, name, imported.Get()) < 0) {
            return -1;
        }
    }
    // Comes last, so that a failed import leaves no half-filled module behind for CreateModule to
    // return.
    Module = Py_NewRef(module);
    return 0;
}

PyModuleDef_Slot Slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(CreateModule)},
    {Py_mod_exec, reinterpret_cast<void*>(ExecModule)},
    {0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Multi-phase initialization requires a size that is not negative; zero asks for no per-module
// memory, as the state lives in the statics above. The module's actual name comes from spec.
PyModuleDef Definition = {
    PyModuleDef_HEAD_INIT,
    "client", // m_name
    nullptr, // m_doc
    0, // m_size
    nullptr, // m_methods
    Slots, // m_slots
    nullptr,
    nullptr,
    nullptr,
};
#pragma GCC diagnostic pop
}

// Returns the definition and not a module; the import machinery then runs CreateModule and
// ExecModule from Slots.
extern "C" PyObject* PyInit_pallworth_meldrin_client_python_client()
{
    return PyModuleDef_Init(&Definition);
}
