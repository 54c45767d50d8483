/*
 * Keeps Python keys in a C++ hash map whose values become Python objects on first read, and
 * exposes that storage as two Python mapping types. Slot functions run inside GuardSlot and reach
 * their TLazyDict through Storage; a read goes on to GetItem, which calls Build and keeps the
 * result in the entry. The larger type starts with the layout of the base type, so the same slots
 * serve both, and it adds a second map for attributes. InitTLazyKsonMapType must run before a map
 * is created. Between tp_new and initialisation an object has no storage, which Storage reports as
 * a Python error.
 */
#include "lazy_dict.h"
#include "pull_object_builder.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/stream/mem.h>

#include <structmember.h>

#include <array>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

size_t TPyObjectHasher::operator()(const TPyRef& key) const
{
    // Python reserves -1 for a failed hash, such as that of a list used as a key. The exception
    // leaves through the map lookup that asked for the hash.
    Py_hash_t hash = PyObject_Hash(key.Get());
    if (hash == -1 && PyErr_Occurred()) {
        ThrowPythonError();
    }
    return static_cast<size_t>(hash);
}

bool TPyObjectEqual::operator()(const TPyRef& lhs, const TPyRef& rhs) const
{
    // Identical objects count as equal without a call to __eq__, and 1, 1.0 and True are one key,
    // as in a dict. A negative result means that the comparison itself raised.
    int result = PyObject_RichCompareBool(lhs.Get(), rhs.Get(), Py_EQ);
    if (result < 0) {
        ThrowPythonError();
    }
    return result == 1;
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// The order must match EValueClass, whose values index both this table and Classes_: Int64Class is
// 0 and picks "KsonInt64", EntityClass is 4 and picks "KsonEntity".
const char* const ValueClassNames[] = {"KsonInt64", "KsonUint64", "KsonDouble", "KsonBoolean", "KsonEntity"};
enum EValueClass
{
    Int64Class,
    Uint64Class,
    DoubleClass,
    BooleanClass,
    EntityClass,
};

// A key held only for a lookup.
TPyRef Borrow(PyObject* key)
{
    // TPyRef gives up one reference when it is destroyed, so the caller's borrowed reference is
    // balanced by a new one here.
    return TPyRef(Py_NewRef(key));
}

} // namespace

TLazyDict::TLazyDict(bool alwaysCreateAttributes, std::optional<TString> encoding)
    : AlwaysCreateAttributes_(alwaysCreateAttributes)
    , Encoding_(std::move(encoding))
{
    // The classes are looked up once per process; each storage holds its references.
    using TClasses = std::array<PyObject*, 5>;
    static TClasses* slot = nullptr;
    const auto& classes = GetOrMakeUnderGil(slot, [] {
        TClasses result;
        for (int index = 0; index < 5; ++index) {
            // Release leaves the reference with the raw pointer in the array, so the classes stay
            // alive independently of the storages that use them.
            result[index] = GetKsonTypeClass(ValueClassNames[index]).Release();
        }
        return result;
    });
    for (int index = 0; index < 5; ++index) {
        Classes_[index].Reset(Py_NewRef(classes[index]));
    }
    ArgumentTuple_.Reset(CheckNew(PyTuple_New(1)));
    // The slot starts with None so that Build can drop a previous value without testing for null.
    // PyTuple_SET_ITEM takes over the reference it is given.
    PyTuple_SET_ITEM(ArgumentTuple_.Get(), 0, Py_NewRef(Py_None));
}

// Makes the Python object for an entry that has none yet. Raw bytes are parsed in full; a scalar
// item is converted directly and then wrapped in its KSON class if needed. Caching the result is
// left to GetItem.
TPyRef TLazyDict::Build(const TLazyDictValue& value)
{
    if (auto* raw = std::get_if<TSharedRef>(&value.Value)) {
        TMemoryInput input(raw->Begin(), raw->Size());
        NKson::TKsonPullParser parser(&input, NKson::EKsonType::ListFragment, 256);
        TPullObjectBuilder builder(&parser, AlwaysCreateAttributes_, Encoding_);
        auto result = builder.ParseObject(false);
        if (!result) {
            ThrowPythonError();
        }
        return result;
    }
    const auto& item = std::get<NKson::TKsonItem>(value.Value);
    TPyRef plain;
    EValueClass cls;
    // Without the flag, an int64 item 5 comes back as a plain int; with it, as KsonInt64(5).
    bool wrap = AlwaysCreateAttributes_;
    switch (item.GetType()) {
        case NKson::EKsonItemType::EntityValue:
            plain.Reset(Py_NewRef(Py_None));
            cls = EntityClass;
            break;
        case NKson::EKsonItemType::BooleanValue:
            plain.Reset(PyBool_FromLong(item.UncheckedAsBoolean()));
            cls = BooleanClass;
            break;
        case NKson::EKsonItemType::Int64Value:
            plain.Reset(CheckNew(PyLong_FromLongLong(item.UncheckedAsInt64())));
            cls = Int64Class;
            break;
        case NKson::EKsonItemType::Uint64Value:
            plain.Reset(CheckNew(PyLong_FromUnsignedLongLong(item.UncheckedAsUint64())));
            cls = Uint64Class;
            // A plain Python int cannot show that the value was unsigned, so uint64 is wrapped
            // whatever the flag says: 5 becomes KsonUint64(5).
            wrap = true;
            break;
        case NKson::EKsonItemType::DoubleValue:
            plain.Reset(CheckNew(PyFloat_FromDouble(item.UncheckedAsDouble())));
            cls = DoubleClass;
            break;
        default:
            // Scalar items are limited to the five kinds above; whatever fills the map has to
            // store other values as raw bytes.
            ZR_ABORT();
    }
    if (!wrap) {
        return plain;
    }
    // The tuple is reused: its one slot takes the value (dropping the previous one).
    PyObject* previous = PyTuple_GET_ITEM(ArgumentTuple_.Get(), 0);
    // The new value goes in before the old one is released, because releasing an object can run
    // Python code and the tuple must be valid by then. The last wrapped value stays referenced
    // here until the next wrap.
    PyTuple_SET_ITEM(ArgumentTuple_.Get(), 0, plain.Release());
    Py_DECREF(previous);
    return TPyRef(CheckNew(PyObject_Call(Classes_[cls].Get(), ArgumentTuple_.Get(), nullptr)));
}

// The key must be present, so callers test HasItem first. The returned pointer belongs to the
// entry and is valid until that entry is replaced or erased.
PyObject* TLazyDict::GetItem(PyObject* key)
{
    auto it = Map_.find(Borrow(key));
    ZR_VERIFY(it != Map_.end());
    // Later reads return the same object, so changes made to a returned container are kept. If
    // Build throws, Built stays empty and the next read tries again.
    if (!it->second.Built) {
        it->second.Built = Build(it->second);
    }
    return it->second.Built.Get();
}

void TLazyDict::SetItem(TPyRef key, TLazyDictValue value)
{
    // For an equal key only the value is replaced and the first key object stays, as in a dict:
    // storing under 1 and then under 1.0 leaves the key 1.
    auto it = Map_.find(key);
    if (it != Map_.end()) {
        it->second = std::move(value);
    } else {
        Map_.emplace(std::move(key), std::move(value));
    }
}

void TLazyDict::SetItem(PyObject* key, PyObject* value)
{
    // Value keeps its default, an empty TSharedRef, and Built holds the object, so GetItem never
    // calls Build for this entry. Code that walks the entries must look at Built before Value.
    TLazyDictValue entry;
    entry.Built.Reset(Py_NewRef(value));
    SetItem(Borrow(key), std::move(entry));
}

// Looks the key up without building its value. An unhashable key throws instead of giving false.
bool TLazyDict::HasItem(PyObject* key)
{
    return Map_.find(Borrow(key)) != Map_.end();
}

// An absent key is ignored here; LazyAssSubscript makes the test that leads to KeyError.
void TLazyDict::DeleteItem(PyObject* key)
{
    auto it = Map_.find(Borrow(key));
    if (it != Map_.end()) {
        Map_.erase(it);
    }
}

void TLazyDict::Clear()
{
    Map_.clear();
}

size_t TLazyDict::Length() const
{
    return Map_.size();
}

// Gives access to the entries as stored, so a walk over them can meet values that have not been
// built.
TLazyDict::THashMap& TLazyDict::GetUnderlyingHashMap()
{
    return Map_;
}

TPyRef TLazyDict::GetConsumerParams() const
{
    TPyRef encoding(Encoding_
            ? CheckNew(PyUnicode_FromStringAndSize(Encoding_->data(), Encoding_->size()))
            : Py_NewRef(Py_None));
    // PyTuple_Pack takes its own references, so the local encoding reference is still released on
    // return. The order of the pair is the one in which LazyKsonMapBaseInit extracts its
    // arguments.
    return TPyRef(CheckNew(PyTuple_Pack(2, encoding.Get(), AlwaysCreateAttributes_ ? Py_True : Py_False)));
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// Instance layout of the base type. Dict is owned by the object and is null until initialisation
// succeeds.
struct TLazyKsonMapBase
{
    PyObject_HEAD
        TLazyDict* Dict;
};

struct TLazyKsonMap
{
    // Must stay the first member: the shared slots cast an object of either type to
    // TLazyKsonMapBase.
    TLazyKsonMapBase Base;
    // An owned reference, created as a base map in LazyKsonMapNew. Python code can replace or
    // delete it, so it may be null or of another type later.
    PyObject* Attributes;
};

// Both are null until InitTLazyKsonMapType fills them, and the creation functions below
// dereference them.
PyTypeObject* LazyMapBaseType = nullptr;
PyTypeObject* LazyMapType = nullptr;

// Runs a slot body: a native failure becomes the pending Python error.
template <class TFunction, class TResult>
TResult GuardSlot(TResult failure, TFunction&& function)
{
    // A C++ exception must not travel into the interpreter's C code. The failure value is what the
    // slot's protocol expects with a pending error: -1 for int and length slots, null for object
    // slots.
    try {
        return function();
    } catch (const Py::BaseException&) {
        return failure;
    } catch (const std::exception& ex) {
        // An error that is already pending is kept, since it says more than the text of the native
        // exception.
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, ex.what());
        }
        return failure;
    }
}

TLazyDict* Storage(PyObject* self)
{
    auto* dict = reinterpret_cast<TLazyKsonMapBase*>(self)->Dict;
    // Reached when Python code calls __new__ without __init__, or when __init__ has failed on a
    // fresh object.
    if (!dict) {
        throw Py::RuntimeError("Lazy map is not initialized");
    }
    return dict;
}

PyObject* LazyKsonMapBaseNew(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (self) {
        reinterpret_cast<TLazyKsonMapBase*>(self)->Dict = nullptr;
    }
    return self;
}

// Reads the encoding and the flag and gives the object a new, empty storage. Calling __init__
// again therefore discards the contents, while a failure before the exchange leaves the old
// storage in place.
int LazyKsonMapBaseInit(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return GuardSlot(-1, [&] {
        Py::Tuple argsTuple(args);
        Py::Dict kwargsDict = kwargs ? Py::Dict(kwargs) : Py::Dict();
        auto encodingObject = ExtractArgument(argsTuple, kwargsDict, "encoding");
        auto flagObject = ExtractArgument(argsTuple, kwargsDict, "always_create_attributes");
        std::optional<TString> encoding;
        if (!encodingObject.isNone()) {
            encoding = Py::ConvertStringObjectToString(encodingObject);
        }
        int flag = PyObject_IsTrue(flagObject.ptr());
        // The truth test can run Python code and fail, which is reported as -1.
        if (flag < 0) {
            ThrowPythonError();
        }
        auto* dict = new TLazyDict(flag == 1, std::move(encoding));
        auto* base = reinterpret_cast<TLazyKsonMapBase*>(self);
        // The object points to the new storage before the old one is destroyed, so code run by
        // released values does not meet a dangling pointer.
        delete std::exchange(base->Dict, dict);
        return 0;
    });
}

void LazyKsonMapBaseDealloc(PyObject* self)
{
    auto* base = reinterpret_cast<TLazyKsonMapBase*>(self);
    delete std::exchange(base->Dict, nullptr);
    // The type is read before the object's memory is freed. An instance of a heap type holds a
    // reference to its type, and that reference is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* LazyKsonMapNew(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    PyObject* self = LazyKsonMapBaseNew(type, args, kwargs);
    if (!self) {
        return nullptr;
    }
    auto* map = reinterpret_cast<TLazyKsonMap*>(self);
    // The attribute map exists from here on but has no storage until LazyKsonMapInit runs.
    map->Attributes = LazyKsonMapBaseNew(LazyMapBaseType, nullptr, nullptr);
    if (!map->Attributes) {
        // Runs the deallocator, which accepts both the null Attributes and the null Dict.
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

int LazyKsonMapInit(PyObject* self, PyObject* args, PyObject* kwargs)
{
    if (LazyKsonMapBaseInit(self, args, kwargs) < 0) {
        return -1;
    }
    auto* map = reinterpret_cast<TLazyKsonMap*>(self);
    // Attributes may have been replaced from Python by the time __init__ is called again. An
    // object that is not exactly a base map is left alone, because the initialiser would cast it
    // blindly.
    if (map->Attributes && Py_TYPE(map->Attributes) == LazyMapBaseType) {
        return LazyKsonMapBaseInit(map->Attributes, args, kwargs);
    }
    return 0;
}

void LazyKsonMapDealloc(PyObject* self)
{
    auto* map = reinterpret_cast<TLazyKsonMap*>(self);
    // Has to come before the base deallocator, which frees the memory that holds this field.
    Py_CLEAR(map->Attributes);
    LazyKsonMapBaseDealloc(self);
}

Py_ssize_t LazyLength(PyObject* self)
{
    return GuardSlot<>(static_cast<Py_ssize_t>(-1), [&] {
        return static_cast<Py_ssize_t>(Storage(self)->Length());
    });
}

PyObject* LazySubscript(PyObject* self, PyObject* key)
{
    return GuardSlot<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        auto* dict = Storage(self);
        // GetItem aborts on an absent key, so the lookup is made here first and a miss becomes
        // KeyError carrying the key itself.
        if (!dict->HasItem(key)) {
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
        // GetItem lends its reference, while a subscript slot must return one that the caller
        // owns.
        return Py_NewRef(dict->GetItem(key));
    });
}

int LazyAssSubscript(PyObject* self, PyObject* key, PyObject* value)
{
    return GuardSlot(-1, [&] {
        auto* dict = Storage(self);
        // The interpreter uses this slot for deletion too: a null value means "del map[key]".
        if (value) {
            dict->SetItem(key, value);
            return 0;
        }
        if (!dict->HasItem(key)) {
            PyErr_SetObject(PyExc_KeyError, key);
            return -1;
        }
        dict->DeleteItem(key);
        return 0;
    });
}

int LazyContains(PyObject* self, PyObject* key)
{
    return GuardSlot(-1, [&] {
        return Storage(self)->HasItem(key) ? 1 : 0;
    });
}

PyObject* LazyHasKey(PyObject* self, PyObject* key)
{
    return GuardSlot<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        return PyBool_FromLong(Storage(self)->HasItem(key));
    });
}

// Returns the stored value, building it if needed, or the default, None if not given. The default
// is not stored, unlike in LazySetDefault.
PyObject* LazyGet(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return GuardSlot<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        Py::Tuple argsTuple(args);
        Py::Dict kwargsDict = kwargs ? Py::Dict(kwargs) : Py::Dict();
        auto key = ExtractArgument(argsTuple, kwargsDict, "key");
        Py::Object defaultValue = HasArgument(argsTuple, kwargsDict, "default")
            ? ExtractArgument(argsTuple, kwargsDict, "default")
            : Py::None();
        auto* dict = Storage(self);
        if (dict->HasItem(key.ptr())) {
            return Py_NewRef(dict->GetItem(key.ptr()));
        }
        return Py_NewRef(defaultValue.ptr());
    });
}

PyObject* LazySetDefault(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return GuardSlot<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        Py::Tuple argsTuple(args);
        Py::Dict kwargsDict = kwargs ? Py::Dict(kwargs) : Py::Dict();
        auto key = ExtractArgument(argsTuple, kwargsDict, "key");
        Py::Object defaultValue = HasArgument(argsTuple, kwargsDict, "default")
            ? ExtractArgument(argsTuple, kwargsDict, "default")
            : Py::None();
        auto* dict = Storage(self);
        if (dict->HasItem(key.ptr())) {
            return Py_NewRef(dict->GetItem(key.ptr()));
        }
        // The map takes its own reference, and the same default object is returned, so changes the
        // caller makes to it show in the map.
        dict->SetItem(key.ptr(), defaultValue.ptr());
        return Py_NewRef(defaultValue.ptr());
    });
}

PyObject* LazyClear(PyObject* self, PyObject* /*args*/)
{
    return GuardSlot<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        // Empties this map alone; the attribute map of a KsonLazyMap keeps its entries.
        Storage(self)->Clear();
        Py_RETURN_NONE;
    });
}

// Kept for the thread's life.
thread_local PyObject* DeepCopyFunction = nullptr;

// Returns a borrowed reference to copy.deepcopy, looked up on first use in each thread. A failed
// lookup leaves the pointer null, so the next call tries again.
PyObject* GetDeepCopy()
{
    if (!DeepCopyFunction) {
        TPyRef module(PyImport_ImportModule("copy"));
        if (!module) {
            PyErr_Clear();
            throw Py::RuntimeError("Failed to import \"copy\" module");
        }
        DeepCopyFunction = PyObject_GetAttrString(module.Get(), "deepcopy");
        if (!DeepCopyFunction) {
            PyErr_Clear();
            throw Py::RuntimeError("Failed to find \"deepcopy\" function in \"copy\" module");
        }
    }
    return DeepCopyFunction;
}

// Copies the entries into target without parsing those not yet read. Such a value is later built
// separately by each map, so even a shallow copy shares only the objects that had already been
// built.
void LazyDictCopy(TLazyDict* source, TLazyDict* target, bool deep)
{
    PyObject* deepCopy = GetDeepCopy();
    for (auto& [key, value] : source->GetUnderlyingHashMap()) {
        TLazyDictValue copy;
        copy.Value = value.Value;
        copy.RawDepth = value.RawDepth;
        if (value.Built) {
            copy.Built.Reset(deep ? CheckNew(PyObject_CallOneArg(deepCopy, value.Built.Get())) : Py_NewRef(value.Built.Get()));
        }
        // Keys are shared by reference in deep copies as well.
        target->SetItem(TPyRef(Py_NewRef(key.Get())), std::move(copy));
    }
}

TPyRef CopyBase(PyObject* source, bool deep)
{
    TPyRef params = Storage(source)->GetConsumerParams();
    TPyRef copy(CheckNew(LazyKsonMapBaseNew(LazyMapBaseType, nullptr, nullptr)));
    // The parameter tuple serves as positional arguments, giving the copy the same encoding and
    // flag. Init reports failure as -1 with the Python error set, and the throw passes it on to
    // the caller's GuardSlot.
    if (LazyKsonMapBaseInit(copy.Get(), params.Get(), nullptr) < 0) {
        ThrowPythonError();
    }
    LazyDictCopy(Storage(source), Storage(copy.Get()), deep);
    return copy;
}

PyObject* CopyAny(PyObject* self, bool deep)
{
    return GuardSlot<>(static_cast<PyObject*>(nullptr), [&]() -> PyObject* {
        // Subclass instances pass this check too, but the copy is made with the built-in type, not
        // with the subclass.
        if (!PyObject_TypeCheck(self, LazyMapType)) {
            return CopyBase(self, deep).Release();
        }
        TPyRef params = Storage(self)->GetConsumerParams();
        TPyRef copy(CheckNew(LazyKsonMapNew(LazyMapType, nullptr, nullptr)));
        if (LazyKsonMapInit(copy.Get(), params.Get(), nullptr) < 0) {
            ThrowPythonError();
        }
        LazyDictCopy(Storage(self), Storage(copy.Get()), deep);
        auto* source = reinterpret_cast<TLazyKsonMap*>(self);
        auto* target = reinterpret_cast<TLazyKsonMap*>(copy.Get());
        // Storage casts without checking the type, so the test must come first; attributes can
        // hold an arbitrary object.
        if (source->Attributes && PyObject_TypeCheck(source->Attributes, LazyMapBaseType)) {
            LazyDictCopy(Storage(source->Attributes), Storage(target->Attributes), deep);
        }
        return copy.Release();
    });
}

PyObject* LazyCopy(PyObject* self, PyObject* /*args*/)
{
    return CopyAny(self, false);
}

PyObject* LazyDeepCopy(PyObject* self, PyObject* /*args*/, PyObject* /*kwargs*/)
{
    return CopyAny(self, true);
}

// The flags must match the signatures: functions with a kwargs parameter need METH_KEYWORDS, and
// their cast goes through void (*)() because PyCFunction has two parameters.
PyMethodDef LazyMapBaseMethods[] = {
    {"has_key", reinterpret_cast<PyCFunction>(LazyHasKey), METH_O, ""},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(LazyGet)), METH_VARARGS | METH_KEYWORDS, ""},
    {"clear", reinterpret_cast<PyCFunction>(LazyClear), METH_NOARGS, ""},
    {"setdefault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(LazySetDefault)), METH_VARARGS | METH_KEYWORDS, ""},
    {"__copy__", reinterpret_cast<PyCFunction>(LazyCopy), METH_NOARGS, ""},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(LazyDeepCopy)), METH_VARARGS | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef LazyMapMethods[] = {
    {"__copy__", reinterpret_cast<PyCFunction>(LazyCopy), METH_NOARGS, ""},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(LazyDeepCopy)), METH_VARARGS | METH_KEYWORDS, ""},
    {nullptr, nullptr, 0, nullptr},
};

// The zero flags make the member writable from Python, hence the checks on Attributes above. With
// T_OBJECT_EX, reading it after deletion raises AttributeError.
PyMemberDef LazyMapMembers[] = {
    {"attributes", T_OBJECT_EX, offsetof(TLazyKsonMap, Attributes), 0, ""},
    {nullptr, 0, 0, 0, nullptr},
};

} // namespace

void InitTLazyKsonMapType()
{
    // A repeated call must not replace the types, because existing objects and IsKsonLazyMap
    // depend on their identity.
    if (LazyMapBaseType) {
        return;
    }
    // The maps are mutable, so hashing is switched off and hash(map) raises TypeError.
    static PyType_Slot baseSlots[] = {
        {Py_tp_doc, const_cast<char*>("KsonLazyMapBase")},
        {Py_tp_new, reinterpret_cast<void*>(LazyKsonMapBaseNew)},
        {Py_tp_init, reinterpret_cast<void*>(LazyKsonMapBaseInit)},
        {Py_tp_dealloc, reinterpret_cast<void*>(LazyKsonMapBaseDealloc)},
        {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
        {Py_tp_methods, LazyMapBaseMethods},
        {Py_sq_contains, reinterpret_cast<void*>(LazyContains)},
        {Py_mp_length, reinterpret_cast<void*>(LazyLength)},
        {Py_mp_subscript, reinterpret_cast<void*>(LazySubscript)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(LazyAssSubscript)},
        {0, nullptr},
    };
    static PyType_Spec baseSpec = {
        "kson_lib.KsonLazyMapBase",
        sizeof(TLazyKsonMapBase),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        baseSlots,
    };
    LazyMapBaseType = reinterpret_cast<PyTypeObject*>(CheckNew(PyType_FromSpec(&baseSpec)));

    // Only what differs from the base is listed; length, subscript, containment and methods such
    // as get are inherited. The base type must therefore be created first.
    static PyType_Slot mapSlots[] = {
        {Py_tp_doc, const_cast<char*>("KsonLazyMap")},
        {Py_tp_new, reinterpret_cast<void*>(LazyKsonMapNew)},
        {Py_tp_init, reinterpret_cast<void*>(LazyKsonMapInit)},
        {Py_tp_dealloc, reinterpret_cast<void*>(LazyKsonMapDealloc)},
        {Py_tp_methods, LazyMapMethods},
        {Py_tp_members, LazyMapMembers},
        {0, nullptr},
    };
    static PyType_Spec mapSpec = {
        "kson_lib.KsonLazyMap",
        sizeof(TLazyKsonMap),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        mapSlots,
    };
    LazyMapType = reinterpret_cast<PyTypeObject*>(
        CheckNew(PyType_FromSpecWithBases(&mapSpec, reinterpret_cast<PyObject*>(LazyMapBaseType))));
}

bool IsKsonLazyMap(PyObject* object)
{
    // The type is compared directly, so an instance of a Python subclass gives false, unlike with
    // the PyObject_TypeCheck in CopyAny.
    PyTypeObject* type = Py_TYPE(object);
    return type == LazyMapType || (type == LazyMapBaseType && type != nullptr);
}

TPyRef CreateLazyMap(bool withAttributes, bool alwaysCreateAttributes, const std::optional<TString>& encoding)
{
    // What initialisation with (encoding, always_create_attributes) gives, without
    // reading the arguments back from Python.
    auto initialize = [&](PyObject* object) {
        // Assigning without a delete is right only because the object is fresh and its Dict is
        // still null.
        reinterpret_cast<TLazyKsonMapBase*>(object)->Dict = new TLazyDict(alwaysCreateAttributes, encoding);
    };
    if (withAttributes) {
        TPyRef map(CheckNew(LazyKsonMapNew(LazyMapType, nullptr, nullptr)));
        initialize(map.Get());
        // The attribute map is a separate object with its own storage and needs its own
        // initialisation. If this throws, map releases the half-made object.
        initialize(reinterpret_cast<TLazyKsonMap*>(map.Get())->Attributes);
        return map;
    }
    TPyRef map(CheckNew(LazyKsonMapBaseNew(LazyMapBaseType, nullptr, nullptr)));
    initialize(map.Get());
    return map;
}

// The argument is cast without a type check, so the caller must know that it is a lazy map. The
// object keeps ownership of the storage, and running __init__ again destroys it.
TLazyDict* GetLazyDict(PyObject* object)
{
    return Storage(object);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
