// Built-in module corvith.type_info.bindings: native logical types for the
// package corvith.type_info. Python holds each type as an opaque WrappedType;
// the functions build types in the process-wide heap factory, compare them
// strictly, and turn the package's type classes into KSON and back.
//
// Every function runs with the interpreter lock held and never releases it. No
// native exception leaves the module: each is turned into a Python exception by
// the tree's one table (NPyCapi::SetErrorFromNative).

#include <library/python/capi/arguments.h>
#include <library/python/capi/capi.h>
#include <library/python/capi/native_errors.h>

#include <library/cpp/type_info/type.h>
#include <library/cpp/type_info/type_equivalence.h>
#include <library/cpp/type_info/type_factory.h>
#include <library/cpp/type_info/type_io.h>

#include <util/generic/string_builder.h>
#include <util/generic/vector.h>

#include <frameobject.h>

#include <new>
#include <utility>

using NPyCapi::NewModuleFromSpec;
using NPyCapi::TPyRef;

// The module keeps process-wide native state: one interpreter only.
static NPyCapi::TOneInterpreterGuard InterpreterGuard;

namespace {

// Used as the prefix of each traceback entry, as the key in sys.modules and as the functions'
// __module__, so it has to match the dotted name under which the module is imported.
const char* const ModuleName = "corvith.type_info.bindings";
const char* const SourceFile = "library/python/type_info/bindings.cpp";

// The module object, set once by the creation phase.
PyObject* ModuleObject = nullptr;

// Adds the traceback entry "corvith.type_info.bindings.<name>" to the pending error.
void AddTraceback(const char* name)
{
    // An error must already be pending here, since the entry is added to that error's traceback.
    // The line number is 0 because the entry names a function and not a place in it.
    TString full = TString(ModuleName) + "." + name;
    _PyTraceback_Add(full.c_str(), SourceFile, 0);
}

// A borrowed module global, looked up at each use so that rebinding it counts.
PyObject* ModuleGlobal(const char* name)
{
    // PyModule_GetDict and the lookup both give borrowed references, so a caller that runs Python
    // code before it uses the value has to take its own reference, as DeserializeKsonImpl does.
    PyObject* value = PyDict_GetItemString(PyModule_GetDict(ModuleObject), name);
    if (!value) {
        // The same exception and wording that Python code gets for an undefined global, for
        // instance after "del bindings.six".
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    }
    return value;
}

// Runs f() (returning a new reference or null); native exceptions become Python ones,
// a MemoryError with the native text.
template <class F>
PyObject* Guarded(F&& f) noexcept
{
    return NPyCapi::Guarded(std::forward<F>(f), NPyCapi::EBadAllocText::What);
}

// --- WrappedType -------------------------------------------------------------------

struct TWrappedType
{
    // PyObject_HEAD must come first: the casts between PyObject* and TWrappedType* rely on it. T
    // is a C++ object in memory that Python allocates, so it is constructed and destroyed by hand
    // in WrappedTypeNew and WrappedTypeDealloc.
    PyObject_HEAD
        NTi::TTypePtr T;
};

// Arguments are ignored, so a call of WrappedType from Python succeeds and gives a wrapper with an
// empty pointer. Unwrap refuses such a wrapper later.
PyObject* WrappedTypeNew(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
        // tp_alloc gives zeroed memory and runs no C++ constructor. The placement new starts the
        // lifetime of T, without which the assignment in Wrap and the destructor call in dealloc
        // would act on an object that was never made.
        new (&reinterpret_cast<TWrappedType*>(self)->T) NTi::TTypePtr();
    }
    return self;
}

// A finalizer, which a Python subclass may have, runs first and may store a new reference to the
// object. In that case the object lives on and neither T nor the memory may be touched.
void WrappedTypeDealloc(PyObject* self)
{
    if (Py_TYPE(self)->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) {
        return; // resurrected
    }
    // Drops the wrapper's reference to the type. It must precede tp_free, which releases the raw
    // memory and knows nothing of C++ members.
    reinterpret_cast<TWrappedType*>(self)->T.~TIntrusiveConstPtr();
    Py_TYPE(self)->tp_free(self);
}

// Serves both METH_NOARGS and METH_O entries, since it looks at neither argument. A native pointer
// has no meaning in another process, so pickling fails with TypeError instead of producing a
// wrapper without its type.
PyObject* RefusePickling(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError, "self.t cannot be converted to a Python object for pickling");
    AddTraceback("WrappedType.__reduce__");
    return nullptr;
}

PyMethodDef WrappedTypeMethods[] = {
    {"__reduce__", RefusePickling, METH_NOARGS, nullptr},
    {"__setstate__", RefusePickling, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type object filled in field by field. The value-initialised struct has a reference
// count of 0, so the count is set to 1 by hand; PyType_Ready, called in ModuleExecImpl, fills in
// what is inherited, and no instance may be made before that.
PyTypeObject WrappedTypeType = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = "corvith.type_info.bindings.WrappedType";
    t.tp_basicsize = sizeof(TWrappedType);
    t.tp_dealloc = WrappedTypeDealloc;
    // BASETYPE lets Python code subclass WrappedType. Unwrap accepts such subclasses because it
    // tests with PyObject_TypeCheck and not for the exact type.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_methods = WrappedTypeMethods;
    t.tp_new = WrappedTypeNew;
    return t;
}();

// A new wrapper holding t, made by calling the class.
PyObject* Wrap(NTi::TTypePtr t)
{
    // The new wrapper starts out empty and receives its type below. The null check matters because
    // the call can fail, for example when memory runs out.
    PyObject* wrapper = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&WrappedTypeType));
    if (!wrapper) {
        AddTraceback("wrap");
        return nullptr;
    }
    reinterpret_cast<TWrappedType*>(wrapper)->T = std::move(t);
    return wrapper;
}

// The type a wrapper holds; anything else is refused with TypeError.
const NTi::TType* Unwrap(PyObject* obj)
{
    // The type check must come before the cast, which would otherwise read T from an unrelated
    // object's memory.
    if (!PyObject_TypeCheck(obj, &WrappedTypeType)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, WrappedTypeType.tp_name);
        return nullptr;
    }
    // The result is a raw pointer kept alive by the wrapper, so the caller must hold the wrapper
    // while using it, or take an owning pointer with AsPtr().
    const NTi::TType* t = reinterpret_cast<TWrappedType*>(obj)->T.Get();
    if (!t) {
        PyErr_Format(PyExc_TypeError, "%.200s holds no type", WrappedTypeType.tp_name);
    }
    return t;
}

// --- arguments ---------------------------------------------------------------------

// Errors of a call with several faults are reported in the order of generated
// extension modules, which the module's callers have seen.
constexpr NPyCapi::TArgumentSignature Signature(const char* name, const char* const* params, Py_ssize_t required,
    Py_ssize_t max)
{
    // "required" is how many of the leading parameters must be given and "max" is how many there
    // are: serialize_kson has 1 and 2, so its second parameter may be left out.
    return {name, params, required, max, NPyCapi::EArgumentErrorOrder::MissingFirst};
}

// --- conversions -------------------------------------------------------------------

// The bytes of six.ensure_binary(s): a str as UTF-8, bytes as they are.
bool ToBytes(PyObject* s, TString& out)
{
    PyObject* six = ModuleGlobal("six");
    // When the lookup of six failed, bytes stays null and the NameError already pending is the one
    // reported, so both failures share one exit.
    TPyRef bytes(six ? PyObject_CallMethod(six, "ensure_binary", "O", s) : nullptr);
    if (!bytes) {
        AddTraceback("to_bytes");
        return false;
    }
    char* data;
    Py_ssize_t size;
    // Passing a size pointer allows zero bytes inside the data; without it they would be refused.
    // The call also raises TypeError if a rebound six returned something other than bytes.
    if (PyBytes_AsStringAndSize(bytes.Get(), &data, &size) < 0) {
        AddTraceback("to_bytes");
        return false;
    }
    // data points into the bytes object, which is released on return, so the contents are copied
    // with their explicit length.
    out = TString(data, static_cast<size_t>(size));
    return true;
}

// six.ensure_text(bytes): strict UTF-8.
PyObject* ToText(TStringBuf bytes)
{
    PyObject* six = ModuleGlobal("six");
    if (!six) {
        return nullptr;
    }
    // The native text becomes a bytes object first because six.ensure_text takes Python objects.
    // Text that isn't valid UTF-8 ends in UnicodeDecodeError, and the caller sees null.
    TPyRef raw(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!raw) {
        return nullptr;
    }
    return PyObject_CallMethod(six, "ensure_text", "O", raw.Get());
}

// An integer 0-255, by the value of an int or of the object's __int__.
bool ToUint8(PyObject* obj, uint8_t& out)
{
    TPyRef number = NPyCapi::IntArgument(obj);
    if (!number) {
        return false;
    }
    // The sign is tested first because PyLong_AsUnsignedLong would refuse a negative number with a
    // text of its own. For -1 the caller gets the uint8_t message.
    if (Py_SIZE(number.Get()) < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint8_t");
        return false;
    }
    const unsigned long value = PyLong_AsUnsignedLong(number.Get());
    // The all-ones value is both the error mark and a possible result, so PyErr_Occurred() decides
    // between them. An int such as 2**70 fails here with Python's own OverflowError; 256 converts
    // and is refused by the range check below; 255 passes.
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        return false;
    }
    if (value > 255) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint8_t");
        return false;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

// Calls f(item) for each item of an exact list or tuple (by index) or any iterable.
template <class F>
bool ForEachItem(PyObject* items, F&& f)
{
    // The test is for exact types because a subclass may define its own __iter__, which the index
    // path would bypass. The callback returns false with a Python error pending to stop the walk,
    // and that result is handed on.
    if (PyList_CheckExact(items) || PyTuple_CheckExact(items)) {
        const bool isList = PyList_CheckExact(items);
        // The size is read again in each round because the callback can run Python code that
        // shortens or extends the list; a size saved beforehand could lead past its end.
        for (Py_ssize_t i = 0; i < (isList ? PyList_GET_SIZE(items) : PyTuple_GET_SIZE(items)); ++i) {
            // Holds its own reference for the length of the call, so the item survives if the
            // callback's Python code removes it from the list.
            TPyRef item = TPyRef(Py_XNewRef(isList ? PyList_GET_ITEM(items, i) : PyTuple_GET_ITEM(items, i)));
            if (!f(item.Get())) {
                return false;
            }
        }
        return true;
    }
    TPyRef iterator(PyObject_GetIter(items));
    if (!iterator) {
        return false;
    }
    while (TPyRef item{PyIter_Next(iterator.Get())}) {
        if (!f(item.Get())) {
            return false;
        }
    }
    // PyIter_Next returns null both at the end and on an error; a pending exception tells the two
    // apart.
    return !PyErr_Occurred();
}

void NeedMoreValues(Py_ssize_t have)
{
    // The precision in %.1s prints at most one character: 0 gives "need more than 0 values to
    // unpack", 1 gives "need more than 1 value to unpack".
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", have, have == 1 ? "" : "s");
}

// Unpacks an entry into exactly two values (new references).
bool UnpackPair(PyObject* entry, TPyRef& first, TPyRef& second)
{
    // Exact tuples and lists have a known size, so they are checked before anything is taken out.
    // Everything else goes through the iterator protocol below, as in Python's own unpacking.
    if (PyTuple_CheckExact(entry) || PyList_CheckExact(entry)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(entry);
        if (size > 2) {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            return false;
        }
        if (size < 2) {
            NeedMoreValues(size);
            return false;
        }
        first = TPyRef(Py_XNewRef(PySequence_Fast_GET_ITEM(entry, 0)));
        second = TPyRef(Py_XNewRef(PySequence_Fast_GET_ITEM(entry, 1)));
        return true;
    }
    TPyRef iterator(PyObject_GetIter(entry));
    if (!iterator) {
        return false;
    }
    TPyRef* slots[] = {&first, &second};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        // If the iterator ends early, i is the number of values already received. An entry that
        // yields one value fails at i = 1 with "need more than 1 value". An exception raised by
        // the iterator itself is left as it is.
        slots[i]->Reset(PyIter_Next(iterator.Get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred()) {
                NeedMoreValues(i);
            }
            return false;
        }
    }
    // One more item is requested to prove that the entry has ended. An endless iterator is
    // therefore advanced three times and then refused, not drained.
    TPyRef third(PyIter_Next(iterator.Get()));
    if (third) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

// --- constructors ------------------------------------------------------------------

#define TI_PRIMITIVE_MAKER(Name, PyName) \
    PyObject* Make##Name(PyObject*, PyObject*) \
    { \
        return Guarded([] { return Wrap(NTi::Name()); }); \
    }
// Each line defines a function without arguments, such as MakeInt8, that returns a new wrapper
// around NTi::Int8(). Unlike the makers further down, these add no traceback entry with their own
// name when they fail.
TI_PRIMITIVE_MAKER(Bool, bool)
TI_PRIMITIVE_MAKER(Int8, int8)
TI_PRIMITIVE_MAKER(Uint8, uint8)
TI_PRIMITIVE_MAKER(Int16, int16)
TI_PRIMITIVE_MAKER(Uint16, uint16)
TI_PRIMITIVE_MAKER(Int32, int32)
TI_PRIMITIVE_MAKER(Uint32, uint32)
TI_PRIMITIVE_MAKER(Int64, int64)
TI_PRIMITIVE_MAKER(Uint64, uint64)
TI_PRIMITIVE_MAKER(Float, float)
TI_PRIMITIVE_MAKER(Double, double)
TI_PRIMITIVE_MAKER(String, string)
TI_PRIMITIVE_MAKER(Utf8, utf8)
TI_PRIMITIVE_MAKER(Kson, kson)
TI_PRIMITIVE_MAKER(Json, json)
TI_PRIMITIVE_MAKER(Uuid, uuid)
TI_PRIMITIVE_MAKER(Date, date)
TI_PRIMITIVE_MAKER(Datetime, datetime)
TI_PRIMITIVE_MAKER(Timestamp, timestamp)
TI_PRIMITIVE_MAKER(Interval, interval)
TI_PRIMITIVE_MAKER(TzDate, tz_date)
TI_PRIMITIVE_MAKER(TzDatetime, tz_datetime)
TI_PRIMITIVE_MAKER(TzTimestamp, tz_timestamp)
TI_PRIMITIVE_MAKER(Void, void)
TI_PRIMITIVE_MAKER(Null, null)
#undef TI_PRIMITIVE_MAKER

// Fails with the traceback entry of the function.
PyObject* Failed(const char* function)
{
    // Must be called with the error already set. It returns null so that a caller can report and
    // leave in a single return statement.
    AddTraceback(function);
    return nullptr;
}

// The argument is checked outside Guarded, as Unwrap reports by a Python error. The raw pointer t
// stays valid in the lambda because the caller holds item for the whole call, and AsPtr() gives
// the new type its own reference to it.
PyObject* MakeOptional(PyObject*, PyObject* item)
{
    const NTi::TType* t = Unwrap(item);
    if (!t) {
        return Failed("make_optional");
    }
    PyObject* result = Guarded([t] { return Wrap(NTi::Optional(t->AsPtr())); });
    return result ? result : Failed("make_optional");
}

PyObject* MakeList(PyObject*, PyObject* item)
{
    const NTi::TType* t = Unwrap(item);
    if (!t) {
        return Failed("make_list");
    }
    PyObject* result = Guarded([t] { return Wrap(NTi::List(t->AsPtr())); });
    return result ? result : Failed("make_list");
}

// Names by which the arguments may be passed as keywords, in positional order: index 0 here is
// values[0] in the function.
const char* const DictParams[] = {"key", "value"};
const NPyCapi::TArgumentSignature DictSignature = Signature("make_dict", DictParams, 2, 2);

PyObject* MakeDict(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject* values[2] = {};
    if (!NPyCapi::BindArguments(DictSignature, args, kwargs, values)) {
        return Failed("make_dict");
    }
    const NTi::TType* key = Unwrap(values[0]);
    // The second argument is examined only if the first was good, so that the first error stays
    // pending and isn't replaced by another.
    const NTi::TType* value = key ? Unwrap(values[1]) : nullptr;
    if (!value) {
        return Failed("make_dict");
    }
    PyObject* result = Guarded([&] { return Wrap(NTi::Dict(key->AsPtr(), value->AsPtr())); });
    return result ? result : Failed("make_dict");
}

PyObject* MakeTuple(PyObject*, PyObject* items)
{
    // The whole loop runs inside Guarded because growing the vector can throw as well as building
    // the type. The return type is spelled out since the lambda returns both nullptr and a
    // PyObject*.
    PyObject* result = Guarded([items]() -> PyObject* {
        TVector<NTi::TTupleType::TOwnedElement> elements;
        const bool ok = ForEachItem(items, [&](PyObject* item) {
            const NTi::TType* t = Unwrap(item);
            if (!t) {
                return false;
            }
            // The element takes an owning pointer. An iterator may hand over a wrapper that
            // nothing else refers to, and that wrapper dies as soon as the callback returns.
            elements.emplace_back(t->AsPtr());
            return true;
        });
        if (!ok) {
            return nullptr;
        }
        return Wrap(NTi::Tuple(elements));
    });
    return result ? result : Failed("make_tuple");
}

// Takes an iterable of (name, type) pairs and keeps their order. The first bad entry stops the
// walk, and no type is built from the members read so far.
PyObject* MakeStruct(PyObject*, PyObject* items)
{
    PyObject* result = Guarded([items]() -> PyObject* {
        TVector<NTi::TStructType::TOwnedMember> members;
        const bool ok = ForEachItem(items, [&](PyObject* entry) {
            TPyRef name;
            TPyRef type;
            if (!UnpackPair(entry, name, type)) {
                return false;
            }
            TString bytes;
            // The name is converted before the type is checked, so an entry with both wrong
            // reports the name. Names are held as bytes: a str arrives as UTF-8 and a bytes name
            // unchanged.
            if (!ToBytes(name.Get(), bytes)) {
                return false;
            }
            const NTi::TType* t = Unwrap(type.Get());
            if (!t) {
                return false;
            }
            members.emplace_back(std::move(bytes), t->AsPtr());
            return true;
        });
        if (!ok) {
            return nullptr;
        }
        return Wrap(NTi::Struct(members));
    });
    return result ? result : Failed("make_struct");
}

// This function checks just that the argument wraps some type. Whether that type can underlie a
// variant is left to NTi::Variant, and an exception from there reaches Python through Guarded.
PyObject* MakeVariant(PyObject*, PyObject* item)
{
    const NTi::TType* t = Unwrap(item);
    if (!t) {
        return Failed("make_variant");
    }
    PyObject* result = Guarded([t] { return Wrap(NTi::Variant(t->AsPtr())); });
    return result ? result : Failed("make_variant");
}

const char* const TaggedParams[] = {"item", "tag"};
const NPyCapi::TArgumentSignature TaggedSignature = Signature("make_tagged", TaggedParams, 2, 2);

PyObject* MakeTagged(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject* values[2] = {};
    if (!NPyCapi::BindArguments(TaggedSignature, args, kwargs, values)) {
        return Failed("make_tagged");
    }
    TString tag;
    // The tag is converted before the item is unwrapped, although it is the second parameter. A
    // call with both wrong therefore reports the tag.
    if (!ToBytes(values[1], tag)) {
        return Failed("make_tagged");
    }
    const NTi::TType* t = Unwrap(values[0]);
    if (!t) {
        return Failed("make_tagged");
    }
    PyObject* result = Guarded([&] { return Wrap(NTi::Tagged(t->AsPtr(), tag)); });
    return result ? result : Failed("make_tagged");
}

const char* const DecimalParams[] = {"precision", "scale"};
const NPyCapi::TArgumentSignature DecimalSignature = Signature("make_decimal", DecimalParams, 2, 2);

PyObject* MakeDecimal(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject* values[2] = {};
    uint8_t precision;
    uint8_t scale;
    // The || chain stops at the first failure, so precision and scale, which start uninitialised,
    // are read only after both conversions have succeeded. A precision of 300 ends here with
    // OverflowError; limits tighter than 0-255 are not checked in this function.
    if (!NPyCapi::BindArguments(DecimalSignature, args, kwargs, values) || !ToUint8(values[0], precision) || !ToUint8(values[1], scale)) {
        return Failed("make_decimal");
    }
    PyObject* result = Guarded([&] { return Wrap(NTi::Decimal(precision, scale)); });
    return result ? result : Failed("make_decimal");
}

const char* const EqualParams[] = {"type1", "type2"};
const NPyCapi::TArgumentSignature EqualSignature = Signature("are_equal", EqualParams, 2, 2);

PyObject* AreEqual(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject* values[2] = {};
    if (!NPyCapi::BindArguments(EqualSignature, args, kwargs, values)) {
        return Failed("are_equal");
    }
    const NTi::TType* a = Unwrap(values[0]);
    const NTi::TType* b = a ? Unwrap(values[1]) : nullptr;
    if (!b) {
        return Failed("are_equal");
    }
    // The comparison looks at the held types and not at the wrapper objects: two calls of
    // make_int8() give different wrappers that compare as equal.
    return PyBool_FromLong(NTi::NEq::TStrictlyEqual()(a->AsPtr(), b->AsPtr()));
}

// --- KSON --------------------------------------------------------------------------

// The package's module corvith.type_info.typing, imported at each call.
PyObject* ImportTyping()
{
    // The non-empty "from" list matters twice. Without it the import of a dotted name would return
    // the top package corvith instead of corvith.type_info, and the list also makes the import
    // system load the typing submodule if the package doesn't have it as an attribute yet.
    TPyRef fromList(Py_BuildValue("(s)", "typing"));
    if (!fromList) {
        return nullptr;
    }
    TPyRef package(PyImport_ImportModuleLevel("corvith.type_info", nullptr, nullptr, fromList.Get(), 0));
    if (!package) {
        return nullptr;
    }
    PyObject* typing = PyObject_GetAttrString(package.Get(), "typing");
    // A missing attribute is reported as ImportError, as the statement "from corvith.type_info
    // import typing" would do. Other errors pass unchanged.
    if (!typing && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", TPyRef(PyUnicode_FromString("typing")).Get());
    }
    return typing;
}

const char* const SerializeParams[] = {"type_", "human_readable"};
const NPyCapi::TArgumentSignature SerializeSignature = Signature("serialize_kson", SerializeParams, 1, 2);

PyObject* SerializeKsonImpl(PyObject* args, PyObject* kwargs)
{
    // Py_False is the default for human_readable and stays in place when the caller leaves that
    // argument out.
    PyObject* values[2] = {nullptr, Py_False};
    if (!NPyCapi::BindArguments(SerializeSignature, args, kwargs, values)) {
        return nullptr;
    }
    PyObject* type = values[0];
    TPyRef typing(ImportTyping());
    if (!typing) {
        return nullptr;
    }
    // The package itself decides what counts as a type, so the rule lives in Python. Its answer
    // may be any object and is judged by its truth value, where -1 means that the test itself
    // raised.
    TPyRef valid(PyObject_CallMethod(typing.Get(), "is_valid_type", "O", type));
    if (!valid) {
        return nullptr;
    }
    const int isValid = PyObject_IsTrue(valid.Get());
    if (isValid < 0) {
        return nullptr;
    }
    if (!isValid) {
        PyErr_SetString(PyExc_TypeError, "serialize_kson can be called only for types");
        return nullptr;
    }
    // Finds out whether the attribute can be read at all. Whatever the read raised is replaced by
    // a ValueError that names the type; if str() of the type fails too, that error is the one left
    // pending.
    TPyRef probe(PyObject_GetAttrString(type, "cpp_type"));
    if (!probe) {
        PyErr_Clear();
        TPyRef text(PyObject_Str(type));
        if (text) {
            PyErr_Format(PyExc_ValueError, "Cannot serialize type %U to KSON: it lacks \"cpp_type\" attribute", text.Get());
        }
        return nullptr;
    }
    // The attribute is read anew for its value. This reference keeps the wrapper, and with it the
    // raw pointer t, alive until serialization is done.
    TPyRef wrapper(PyObject_GetAttrString(type, "cpp_type"));
    if (!wrapper) {
        return nullptr;
    }
    const NTi::TType* t = Unwrap(wrapper.Get());
    if (!t) {
        return nullptr;
    }
    const int human = PyObject_IsTrue(values[1]);
    if (human < 0) {
        return nullptr;
    }
    return Guarded([&] {
        // The KSON is returned as bytes, not str, and copied out with its length before the native
        // string goes away.
        const TString kson = NTi::NIo::SerializeKson(t, human, true);
        return PyBytes_FromStringAndSize(kson.data(), static_cast<Py_ssize_t>(kson.size()));
    });
}

PyObject* SerializeKson(PyObject*, PyObject* args, PyObject* kwargs)
{
    PyObject* result = SerializeKsonImpl(args, kwargs);
    return result ? result : Failed("serialize_kson");
}

// Converts a component: a new wrapper given to the module global _cpp_to_python_type.
PyObject* ConvertChild(const NTi::TType* child)
{
    // The recursion goes through the module global and not straight to CppToPythonType, so a
    // rebound _cpp_to_python_type also takes effect for nested types. For a list of optional int8
    // the calls nest as List, Optional, Int8, and the Python classes are then built from the
    // inside out.
    PyObject* convert = ModuleGlobal("_cpp_to_python_type");
    if (!convert) {
        return nullptr;
    }
    TPyRef wrapper(Guarded([child] { return Wrap(child->AsPtr()); }));
    if (!wrapper) {
        return nullptr;
    }
    return PyObject_CallOneArg(convert, wrapper.Get());
}

PyObject* Subscript(PyObject* typing, const char* name, PyObject* key)
{
    // Equivalent to typing.<name>[key]. Several parameters are passed as one tuple, just as Python
    // passes the subscript in Dict[k, v].
    TPyRef cls(PyObject_GetAttrString(typing, name));
    return cls ? PyObject_GetItem(cls.Get(), key) : nullptr;
}

// Builds the key for typing.Struct["a": A, "b": B]: one slice per member, with the name as start
// and the converted type as stop. A struct with a single member still gives a tuple, of length 1.
PyObject* StructSlices(const NTi::TStructType* s)
{
    const auto members = s->GetMembers();
    TPyRef slices(PyTuple_New(static_cast<Py_ssize_t>(members.size())));
    if (!slices) {
        return nullptr;
    }
    for (size_t i = 0; i < members.size(); ++i) {
        TPyRef type(ConvertChild(members[i].GetTypeRaw()));
        if (!type) {
            return nullptr;
        }
        TPyRef name(ToText(members[i].GetName()));
        if (!name) {
            return nullptr;
        }
        PyObject* slice = PySlice_New(name.Get(), type.Get(), nullptr);
        if (!slice) {
            return nullptr;
        }
        // PyTuple_SET_ITEM takes over the reference to slice, so it isn't released here. If a
        // later member fails, the tuple is dropped with its remaining slots null, which its
        // deallocation allows.
        PyTuple_SET_ITEM(slices.Get(), static_cast<Py_ssize_t>(i), slice);
    }
    return slices.Release();
}

// typing.Variant over the converted underlying class U.
PyObject* VariantOf(PyObject* typing, const NTi::TVariantType* v)
{
    // The underlying type is converted first, and the rest works on the resulting Python class.
    // Its "name" attribute tells whether the variant is over a tuple or a struct, and its "items"
    // attribute supplies the parameters.
    TPyRef underlying(ConvertChild(v->GetUnderlyingTypeRaw()));
    if (!underlying) {
        return nullptr;
    }
    TPyRef name(PyObject_GetAttrString(underlying.Get(), "name"));
    if (!name) {
        return nullptr;
    }
    TPyRef tupleName(PyUnicode_FromString("Tuple"));
    const int isTuple = PyObject_RichCompareBool(name.Get(), tupleName.Get(), Py_EQ);
    if (isTuple < 0) {
        return nullptr;
    }
    TPyRef items(PyObject_GetAttrString(underlying.Get(), "items"));
    if (!items) {
        return nullptr;
    }
    if (isTuple) {
        // For a tuple the items are passed on as the subscript itself. An exact tuple is reused by
        // handing over its reference; any other sequence or iterable is copied into a tuple.
        TPyRef tuple(PyTuple_CheckExact(items.Get()) ? items.Release() : PySequence_Tuple(items.Get()));
        return tuple ? Subscript(typing, "Variant", tuple.Get()) : nullptr;
    }
    // Behaves like a Python assert statement: under -O the check is skipped, and every underlying
    // class that isn't named "Tuple" is then read as a struct.
    if (!Py_OptimizeFlag) {
        TPyRef structName(PyUnicode_FromString("Struct"));
        const int isStruct = PyObject_RichCompareBool(name.Get(), structName.Get(), Py_EQ);
        if (isStruct < 0) {
            return nullptr;
        }
        if (!isStruct) {
            PyErr_SetNone(PyExc_AssertionError);
            return nullptr;
        }
    }
    TPyRef slices(PyList_New(0));
    if (!slices) {
        return nullptr;
    }
    // A struct class lists its members as (name, type) pairs, whereas the subscript needs slices,
    // so each pair is turned back into name:type. PyList_Append takes its own reference, so the
    // local slice can be released after each round.
    const bool ok = ForEachItem(items.Get(), [&](PyObject* pair) {
        TPyRef start;
        TPyRef stop;
        if (!UnpackPair(pair, start, stop)) {
            return false;
        }
        TPyRef slice(PySlice_New(start.Get(), stop.Get(), nullptr));
        return slice && PyList_Append(slices.Get(), slice.Get()) == 0;
    });
    if (!ok) {
        // Adds an entry for the loop itself, as a generator expression in Python code would have;
        // CppToPythonType adds the entry for the function around it.
        AddTraceback("_cpp_to_python_type.genexpr");
        return nullptr;
    }
    TPyRef tuple(PyList_AsTuple(slices.Get()));
    return tuple ? Subscript(typing, "Variant", tuple.Get()) : nullptr;
}

PyObject* CppToPythonTypeImpl(PyObject* wrapped)
{
    const NTi::TType* t = Unwrap(wrapped);
    if (!t) {
        return nullptr;
    }
    TPyRef typing(ImportTyping());
    if (!typing) {
        return nullptr;
    }
    // Types with components or parameters each need a case here. A type name without one falls to
    // the default branch, which returns a plain attribute of typing and would lose the parameters.
    switch (t->GetTypeName()) {
        case NTi::ETypeName::Optional:
        case NTi::ETypeName::List: {
            const NTi::TType* item = t->IsOptional() ? t->AsOptionalRaw()->GetItemTypeRaw()
                                                     : t->AsListRaw()->GetItemTypeRaw();
            TPyRef converted(ConvertChild(item));
            return converted ? Subscript(typing.Get(), t->IsOptional() ? "Optional" : "List", converted.Get())
                             : nullptr;
        }
        case NTi::ETypeName::Dict: {
            TPyRef key(ConvertChild(t->AsDictRaw()->GetKeyTypeRaw()));
            if (!key) {
                return nullptr;
            }
            TPyRef value(ConvertChild(t->AsDictRaw()->GetValueTypeRaw()));
            if (!value) {
                return nullptr;
            }
            // PyTuple_Pack takes its own references, so key and value are still released by their
            // holders. This differs from PyTuple_SET_ITEM in the tuple case below, which takes
            // over the caller's reference.
            TPyRef pair(PyTuple_Pack(2, key.Get(), value.Get()));
            return pair ? Subscript(typing.Get(), "Dict", pair.Get()) : nullptr;
        }
        case NTi::ETypeName::Struct: {
            TPyRef slices(StructSlices(t->AsStructRaw()));
            return slices ? Subscript(typing.Get(), "Struct", slices.Get()) : nullptr;
        }
        case NTi::ETypeName::Tuple: {
            const auto elements = t->AsTupleRaw()->GetElements();
            TPyRef items(PyTuple_New(static_cast<Py_ssize_t>(elements.size())));
            if (!items) {
                return nullptr;
            }
            for (size_t i = 0; i < elements.size(); ++i) {
                // Held as a plain pointer because its reference passes to the tuple a few lines
                // below, with nothing in between that can fail.
                PyObject* converted = ConvertChild(elements[i].GetTypeRaw());
                if (!converted) {
                    return nullptr;
                }
                PyTuple_SET_ITEM(items.Get(), static_cast<Py_ssize_t>(i), converted);
            }
            return Subscript(typing.Get(), "Tuple", items.Get());
        }
        case NTi::ETypeName::Variant:
            return VariantOf(typing.Get(), t->AsVariantRaw());
        case NTi::ETypeName::Tagged: {
            TPyRef item(ConvertChild(t->AsTaggedRaw()->GetItemTypeRaw()));
            if (!item) {
                return nullptr;
            }
            TPyRef tag(ToText(t->AsTaggedRaw()->GetTag()));
            if (!tag) {
                return nullptr;
            }
            // The item comes before the tag, the same order as the parameters of make_tagged.
            TPyRef pair(PyTuple_Pack(2, item.Get(), tag.Get()));
            return pair ? Subscript(typing.Get(), "Tagged", pair.Get()) : nullptr;
        }
        case NTi::ETypeName::Decimal: {
            // The key is a pair of ints: precision 22 and scale 9 give typing.Decimal[22, 9].
            TPyRef pair(Py_BuildValue("(ii)", t->AsDecimalRaw()->GetPrecision(), t->AsDecimalRaw()->GetScale()));
            return pair ? Subscript(typing.Get(), "Decimal", pair.Get()) : nullptr;
        }
        default: {
            NPrivateStringBuilder::TStringBuilder name;
            // The printed form of the type name is used as the attribute name, so it has to equal
            // the name of the object in typing. If typing has no such attribute, the conversion
            // ends with AttributeError.
            name << t->GetTypeName();
            return PyObject_GetAttrString(typing.Get(), name.c_str());
        }
    }
}

PyObject* CppToPythonType(PyObject*, PyObject* wrapped)
{
    PyObject* result = CppToPythonTypeImpl(wrapped);
    return result ? result : Failed("_cpp_to_python_type");
}

PyObject* DeserializeKsonImpl(PyObject* kson)
{
    // The converter is looked up before the input is examined, so a missing global is reported
    // even when the input is bad too.
    PyObject* convert = ModuleGlobal("_cpp_to_python_type");
    if (!convert) {
        return nullptr;
    }
    // ModuleGlobal gives a borrowed reference, and ToBytes below runs Python code that could
    // rebind the global and free the old function. This reference keeps it alive until the final
    // call.
    TPyRef keep = TPyRef(Py_XNewRef(convert));
    TString bytes;
    if (!ToBytes(kson, bytes)) {
        return nullptr;
    }
    // The type is built in the process-wide heap factory, and the wrapper holds a counted pointer
    // to it, so it doesn't depend on the input bytes after this call.
    TPyRef wrapper(Guarded([&] { return Wrap(NTi::NIo::DeserializeKson(*NTi::HeapFactory(), bytes, true)); }));
    if (!wrapper) {
        return nullptr;
    }
    return PyObject_CallOneArg(keep.Get(), wrapper.Get());
}

PyObject* DeserializeKson(PyObject*, PyObject* kson)
{
    PyObject* result = DeserializeKsonImpl(kson);
    if (result) {
        return result;
    }
    // A RuntimeError from any step, the conversion to a Python class included, becomes a
    // ValueError; subclasses such as RecursionError match as well. Other errors, such as the
    // TypeError for input that is neither str nor bytes, keep their type.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
        PyObject* type;
        PyObject* value;
        PyObject* traceback;
        // Fetching clears the pending error, so that PyObject_Str below runs with none set.
        // Normalising makes sure that value is a real exception object, which is needed to attach
        // the traceback and to use it as context.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback) {
            PyException_SetTraceback(value, traceback);
        }
        // Takes over the reference in value, while type and traceback are released by hand. If
        // str() of the exception fails, the error raised by that attempt is the one the caller
        // gets.
        TPyRef cause(value);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        TPyRef text(PyObject_Str(cause.Get()));
        if (text) {
            PyErr_Format(PyExc_ValueError, "Deserialization failed: %U", text.Get());
            PyObject* newType;
            PyObject* newValue;
            PyObject* newTraceback;
            // The new error is fetched and normalised to get at its exception object. The old
            // exception had been cleared by then, so Python wouldn't link the two by itself; the
            // context is set by hand and the traceback shows both.
            PyErr_Fetch(&newType, &newValue, &newTraceback);
            PyErr_NormalizeException(&newType, &newValue, &newTraceback);
            // PyException_SetContext steals the reference, hence Release().
            PyException_SetContext(newValue, cause.Release());
            PyErr_Restore(newType, newValue, newTraceback);
        }
    }
    return Failed("deserialize_kson");
}

// --- module ------------------------------------------------------------------------

PyMethodDef Functions[] = {
    {"make_bool", MakeBool, METH_NOARGS, nullptr},
    {"make_int8", MakeInt8, METH_NOARGS, nullptr},
    {"make_uint8", MakeUint8, METH_NOARGS, nullptr},
    {"make_int16", MakeInt16, METH_NOARGS, nullptr},
    {"make_uint16", MakeUint16, METH_NOARGS, nullptr},
    {"make_int32", MakeInt32, METH_NOARGS, nullptr},
    {"make_uint32", MakeUint32, METH_NOARGS, nullptr},
    {"make_int64", MakeInt64, METH_NOARGS, nullptr},
    {"make_uint64", MakeUint64, METH_NOARGS, nullptr},
    {"make_float", MakeFloat, METH_NOARGS, nullptr},
    {"make_double", MakeDouble, METH_NOARGS, nullptr},
    {"make_string", MakeString, METH_NOARGS, nullptr},
    {"make_utf8", MakeUtf8, METH_NOARGS, nullptr},
    {"make_kson", MakeKson, METH_NOARGS, nullptr},
    {"make_json", MakeJson, METH_NOARGS, nullptr},
    {"make_uuid", MakeUuid, METH_NOARGS, nullptr},
    {"make_date", MakeDate, METH_NOARGS, nullptr},
    {"make_datetime", MakeDatetime, METH_NOARGS, nullptr},
    {"make_timestamp", MakeTimestamp, METH_NOARGS, nullptr},
    {"make_interval", MakeInterval, METH_NOARGS, nullptr},
    {"make_tz_date", MakeTzDate, METH_NOARGS, nullptr},
    {"make_tz_datetime", MakeTzDatetime, METH_NOARGS, nullptr},
    {"make_tz_timestamp", MakeTzTimestamp, METH_NOARGS, nullptr},
    {"make_void", MakeVoid, METH_NOARGS, nullptr},
    {"make_null", MakeNull, METH_NOARGS, nullptr},
    {"make_optional", MakeOptional, METH_O, nullptr},
    {"make_list", MakeList, METH_O, nullptr},
    {"make_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MakeDict)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"make_tuple", MakeTuple, METH_O, nullptr},
    {"make_struct", MakeStruct, METH_O, nullptr},
    {"make_variant", MakeVariant, METH_O, nullptr},
    {"make_tagged", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MakeTagged)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"make_decimal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MakeDecimal)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"are_equal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(AreEqual)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"serialize_kson", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SerializeKson)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_cpp_to_python_type", CppToPythonType, METH_O, nullptr},
    {"deserialize_kson", DeserializeKson, METH_O, nullptr},
};

// The creation phase of the import. A further request, whatever its spec, gets the same module
// object with a new reference, because the native state exists once per process.
PyObject* ModuleCreate(PyObject* spec, PyModuleDef*)
{
    if (!InterpreterGuard.Enter()) {
        return nullptr;
    }
    if (ModuleObject) {
        return Py_NewRef(ModuleObject);
    }
    ModuleObject = NewModuleFromSpec(spec);
    return ModuleObject;
}

bool ModuleExecImpl(PyObject* module)
{
    PyObject* modules = PyImport_GetModuleDict();
    // Registers the module under its full name if the importer hasn't done so. This comes before
    // the import of six below, which can run package code that imports this module again and
    // should then find this object.
    if (!PyDict_GetItemString(modules, ModuleName) && PyDict_SetItemString(modules, ModuleName, module) < 0) {
        return false;
    }
    // Must come before the type is published or instantiated, as it completes the static type
    // object.
    if (PyType_Ready(&WrappedTypeType) < 0) {
        return false;
    }
    if (PyModule_AddObjectRef(module, "WrappedType", reinterpret_cast<PyObject*>(&WrappedTypeType)) < 0) {
        return false;
    }
    // The copy of six inside the package is preferred, and the top-level one is tried when that
    // import fails with ImportError. Any other exception from the first attempt ends the
    // initialisation.
    TPyRef six(PyImport_ImportModule("corvith.type_info.six"));
    if (!six && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        six.Reset(PyImport_ImportModule("six"));
    }
    if (!six || PyModule_AddObjectRef(module, "six", six.Get()) < 0) {
        return false;
    }
    TPyRef moduleName(PyUnicode_FromString(ModuleName));
    if (!moduleName) {
        return false;
    }
    // Functions has no null terminator, so it is walked by its array bounds and can't be used as a
    // module definition's method table. Each function object keeps a pointer to its entry, so the
    // array must outlive the functions. They are bound to no self, which is why the first
    // parameter is unnamed throughout.
    for (PyMethodDef& def : Functions) {
        TPyRef function(PyCFunction_NewEx(&def, nullptr, moduleName.Get()));
        if (!function || PyModule_AddObjectRef(module, def.ml_name, function.Get()) < 0) {
            return false;
        }
    }
    // doctest looks for a dictionary of this name in a module; an empty one adds no tests.
    TPyRef test(PyDict_New());
    return test && PyModule_AddObjectRef(module, "__test__", test.Get()) == 0;
}

// The execution phase. Once it has succeeded, running it again on the same module does nothing,
// and any other module object is refused, since the type object and ModuleObject are shared by the
// whole process.
int ModuleExec(PyObject* module)
{
    static bool executed = false;
    if (executed) {
        if (module == ModuleObject) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
            "Module 'bindings' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (module != ModuleObject) {
        PyErr_SetString(PyExc_RuntimeError,
            "Module 'bindings' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (!ModuleExecImpl(module)) {
        // Forgets the half-filled module, so that a later import creates a new one instead of
        // receiving this one from ModuleCreate.
        ModuleObject = nullptr;
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "init corvith.type_info.bindings");
        }
        _PyTraceback_Add("init corvith.type_info.bindings", SourceFile, 0);
        return -1;
    }
    // Set after everything has succeeded, so a failed attempt doesn't count as an initialisation.
    executed = true;
    return 0;
}

PyModuleDef_Slot Slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(ModuleCreate)},
    {Py_mod_exec, reinterpret_cast<void*>(ModuleExec)},
    {0, nullptr},
};

// Empty because ModuleExecImpl adds the functions itself, with the full dotted name as their
// __module__.
PyMethodDef NoMethods[] = {{nullptr, nullptr, 0, nullptr}};

// The size 0 says that the module object carries no state of its own; the state is in the static
// variables of this file.
PyModuleDef Definition = {
    PyModuleDef_HEAD_INIT,
    "corvith.type_info.bindings",
    nullptr,
    0,
    NoMethods,
    Slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

// Returns the definition and not a finished module. The import system then runs the two slots,
// creation first and execution second. The function's name must be PyInit_ plus the last part of
// the module name.
extern "C" PyObject* PyInit_bindings()
{
    return PyModuleDef_Init(&Definition);
}
