/*
 * Writes Python objects to a KSON consumer and turns KTree nodes back into Python objects.
 * Serialize packs its settings into TOptions and enters SerializeValue, which guards the recursion
 * and passes the object to SerializeValueTo; that picks the KSON form and recurses for list items,
 * map values, attributes and the results of hooks. Two things travel along: depth, from which the
 * nesting limit is checked before a container is opened, and the context, a path that is pushed
 * and popped around each child for use in error messages. Deserialize goes the other way and wraps
 * each node in its kson_types class.
 */
#include "serialize.h"

#include "brisk/other_columns.h"
#include "lazy_dict.h"
#include "pull_object_builder.h"

#include <library/cpp/zr/misc/assert.h>

#include <library/cpp/zr/string/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

const std::optional<TString> DefaultEncoding = TString("utf-8");

namespace {

// Process-wide class references: looked up once, never released.
struct TSerializeClasses
{
    PyObject* KsonEntity;
    PyObject* KsonStringProxy;
    PyObject* KsonBoolean;
    PyObject* KsonUint64;
    PyObject* KsonInt64;
    PyObject* HasAttributesName;
    PyObject* AttributesName;
    PyObject* ToKsonTypeName;
    PyObject* ItemsName;

    // Filled once and kept for the whole process, so the pointers are used as borrowed references.
    static const TSerializeClasses& Get()
    {
        static TSerializeClasses* classes = nullptr;
        return GetOrMakeUnderGil(classes, &Create);
    }

private:
    static TSerializeClasses Create()
    {
        TSerializeClasses result;
        result.KsonEntity = GetKsonTypeClass("KsonEntity").Release();
        // Null if the class cannot be found; the users of this slot test it first.
        result.KsonStringProxy = FindKsonTypeClass("KsonStringProxy").Release();
        result.KsonBoolean = GetKsonTypeClass("KsonBoolean").Release();
        result.KsonUint64 = GetKsonTypeClass("KsonUint64").Release();
        result.KsonInt64 = GetKsonTypeClass("KsonInt64").Release();
        result.HasAttributesName = CheckNew(PyUnicode_InternFromString("has_attributes"));
        result.AttributesName = CheckNew(PyUnicode_InternFromString("attributes"));
        result.ToKsonTypeName = CheckNew(PyUnicode_InternFromString("to_kson_type"));
        result.ItemsName = CheckNew(PyUnicode_InternFromString("items"));
        return result;
    }
};


} // namespace

// Returns a view, not a copy. It points into object itself or into the new object put in holder,
// so the caller must keep both alive while it uses the bytes. Text needs an encoding; bytes are
// returned as they are and the encoding is ignored.
TStringBuf EncodeStringObject(PyObject* object, const std::optional<TString>& encoding, TContext* context, TPyRef* holder)
{
    if (PyUnicode_Check(object)) {
        if (!encoding) {
            PyErr_Clear();
            throw CreateKsonError(
                Format("Cannot encode unicode object %v to bytes since \"encoding\" parameter is None", Py::Repr(Py::Object(object))),
                context);
        }
        if (IsUtf8Encoding(encoding)) {
            Py_ssize_t size = 0;
            // Python keeps this UTF-8 form inside the string object, so no holder is needed. Text
            // with no UTF-8 form, such as a lone surrogate, gives null and a pending error.
            const char* data = PyUnicode_AsUTF8AndSize(object, &size);
            if (!data) {
                ThrowPythonError();
            }
            return TStringBuf(data, size);
        }
        holder->Reset(CheckNew(PyUnicode_AsEncodedString(object, encoding->c_str(), "strict")));
        return TStringBuf(PyBytes_AS_STRING(holder->Get()), PyBytes_GET_SIZE(holder->Get()));
    }
    if (PyBytes_Check(object)) {
        return TStringBuf(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    }
    const auto& classes = TSerializeClasses::Get();
    if (classes.KsonStringProxy && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(classes.KsonStringProxy))) {
        holder->Reset(CheckNew(PyObject_GetAttrString(object, "_bytes")));
        // The proxy is a Python object whose "_bytes" can be set to something else, and the macros
        // below do not check the type.
        if (!PyBytes_Check(holder->Get())) {
            throw Py::TypeError("Attribute \"_bytes\" of KsonStringProxy should be bytes");
        }
        return TStringBuf(PyBytes_AS_STRING(holder->Get()), PyBytes_GET_SIZE(holder->Get()));
    }
    throw Py::TypeError(std::string("Object ") + std::string(Py::Repr(Py::Object(object))) + " is not a string");
}

// Tells three cases apart: no argument means UTF-8, an explicit None means that text is not
// encoded at all, and a string names the encoding.
std::optional<TString> ParseEncodingArgument(Py::Tuple& args, Py::Dict& kwargs)
{
    if (!HasArgument(args, kwargs, "encoding")) {
        return DefaultEncoding;
    }
    auto value = ExtractArgument(args, kwargs, "encoding");
    if (value.isNone()) {
        return std::nullopt;
    }
    return Py::ConvertStringObjectToString(value);
}

Py::Object CreateKsonObject(const std::string& className, const Py::Object& value, const Py::Object& attributes)
{
    // Per-class slots, filled on first use.
    static std::unordered_map<std::string, PyObject*> classes;
    auto it = classes.find(className);
    if (it == classes.end()) {
        it = classes.emplace(className, GetKsonTypeClass(TString(className)).Release()).first;
    }
    // The class gets the plain value alone; the attributes are set afterwards and replace whatever
    // its constructor put there.
    Py::Object object(CheckNew(PyObject_CallOneArg(it->second, value.ptr())), /*owned*/ true);
    if (PyObject_SetAttrString(object.ptr(), "attributes", attributes.ptr()) < 0) {
        ThrowPythonError();
    }
    return object;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

using namespace NZR::NPython;
using NKson::EKsonType;
using NKson::IKsonConsumer;

namespace {

// Encoding is a reference to the caller's value, so the options must not outlive the Serialize
// call that made them.
struct TOptions
{
    const std::optional<TString>& Encoding;
    bool IgnoreInnerAttributes;
    EKsonType KsonType;
    bool SortKeys;
};

void SerializeValue(PyObject* object, IKsonConsumer* consumer, const TOptions& options, int depth, TContext* context);
void SerializeMapFragment(PyObject* object, IKsonConsumer* consumer, const TOptions& options, int depth, TContext* context);

// The builtin types carry neither "has_attributes", "attributes" nor "to_kson_type".
bool IsPlainBuiltin(PyObject* object)
{
    // Types are compared exactly: a subclass of dict or int may define these attributes and must
    // take the longer path.
    PyTypeObject* type = Py_TYPE(object);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyDict_Type || type == &PyList_Type ||
        type == &PyFloat_Type || type == &PyBytes_Type || type == &PyBool_Type || object == Py_None ||
        type == &PyTuple_Type;
}

bool HasCallableToKsonType(PyObject* object)
{
    const auto& classes = TSerializeClasses::Get();
    PyObject* hook = nullptr;
    // A missing attribute is not an error here and gives null; only other exceptions raised by the
    // lookup return a negative value.
    if (_PyObject_LookupAttr(object, classes.ToKsonTypeName, &hook) < 0) {
        ThrowPythonError();
    }
    TPyRef holder(hook);
    return hook && PyCallable_Check(hook);
}

// Asks the object's has_attributes method if there is one. Without it, the mere presence of
// "attributes" counts, even if its value is None or empty; SerializeAttributes sorts those out.
bool HasAttributes(PyObject* object)
{
    const auto& classes = TSerializeClasses::Get();
    PyObject* method = nullptr;
    if (_PyObject_LookupAttr(object, classes.HasAttributesName, &method) < 0) {
        ThrowPythonError();
    }
    if (!method) {
        PyObject* attributes = nullptr;
        if (_PyObject_LookupAttr(object, classes.AttributesName, &attributes) < 0) {
            ThrowPythonError();
        }
        Py_XDECREF(attributes);
        return attributes != nullptr;
    }
    TPyRef holder(method);
    TPyRef result(CheckNew(PyObject_CallNoArgs(method)));
    int truth = PyObject_IsTrue(result.Get());
    if (truth < 0) {
        ThrowPythonError();
    }
    return truth == 1;
}

// Accepts bytes, text and proxies as keys. The error type depends on the context: with one it is a
// KSON error that carries the path, without one a RuntimeError.
void ValidateKeyType(PyObject* key, TContext* context)
{
    if (PyBytes_Check(key) || PyUnicode_Check(key)) {
        return;
    }
    const auto& classes = TSerializeClasses::Get();
    if (classes.KsonStringProxy) {
        int isProxy = PyObject_IsInstance(key, classes.KsonStringProxy);
        if (isProxy < 0) {
            ThrowPythonError();
        }
        if (isProxy) {
            return;
        }
    }
    auto message = Format("Map key should be string, found %Qv", Py::Repr(Py::Object(key)));
    if (context) {
        throw CreateKsonError(message, context);
    }
    throw Py::RuntimeError(std::string(message));
}

[[noreturn]] void ThrowOutOfRange(PyObject* object, TContext* context)
{
    // A failed conversion may have left its own OverflowError pending; it is replaced by the KSON
    // error.
    PyErr_Clear();
    throw CreateKsonError(
        Format("Integer %v cannot be serialized to KSON since it is out of range [-2^63, 2^64 - 1]", Py::Repr(Py::Object(object))),
        context);
}

// Chooses the KSON type from the size and the class of the integer. Plain integers up to 2^63 - 1
// become int64 and larger ones uint64: 2^63 sets overflow to 1, fits the unsigned conversion and
// is written as uint64, while 2^64 fails that conversion and is refused. The three KSON integer
// classes force their own type instead.
void SerializePythonInteger(PyObject* object, IKsonConsumer* consumer, TContext* context)
{
    const auto& classes = TSerializeClasses::Get();
    // The range check comes first for every integer: [-2^63, 2^64 - 1].
    int overflow = 0;
    long long signedValue = PyLong_AsLongLongAndOverflow(object, &overflow);
    // -1 is a valid value as well as the error mark, so only a pending exception tells them apart.
    // An overflow also returns -1 but sets no exception.
    if (signedValue == -1 && PyErr_Occurred()) {
        ThrowPythonError();
    }
    unsigned long long unsignedValue = 0;
    if (overflow < 0) {
        ThrowOutOfRange(object, context);
    }
    if (overflow > 0) {
        unsignedValue = PyLong_AsUnsignedLongLong(object);
        if (unsignedValue == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            ThrowOutOfRange(object, context);
        }
    }
    PyTypeObject* type = Py_TYPE(object);
    if (type != &PyLong_Type) {
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(classes.KsonBoolean))) {
            int truth = PyObject_IsTrue(object);
            if (truth < 0) {
                ThrowPythonError();
            }
            consumer->OnBooleanScalar(truth == 1);
            return;
        }
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(classes.KsonUint64))) {
            // The class asks for uint64, so a negative value is refused rather than wrapped round
            // to a huge one. A small value such as 5 is still written as uint64.
            if (overflow == 0 && signedValue < 0) {
                PyErr_Clear();
                throw CreateKsonError("Can not dump negative integer as KSON uint64", context);
            }
            consumer->OnUint64Scalar(overflow > 0 ? unsignedValue : static_cast<uint64_t>(signedValue));
            return;
        }
        if (PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(classes.KsonInt64))) {
            // The value fits uint64, but the class promises int64, so the type is not silently
            // changed.
            if (overflow > 0) {
                PyErr_Clear();
                throw CreateKsonError("Can not dump integer as KSON int64", context);
            }
            consumer->OnInt64Scalar(signedValue);
            return;
        }
    }
    if (overflow > 0) {
        consumer->OnUint64Scalar(unsignedValue);
    } else {
        consumer->OnInt64Scalar(signedValue);
    }
}

// The containers around a value at `depth`. The top level of a map fragment has no
// brackets and is read as no level, so its values are inside none.
int EnclosingContainers(int depth, const TOptions& options)
{
    // In a map fragment a value at depth 1 is inside no container and one at depth 3 is inside
    // two; at depth 0 the result is -1.
    return options.KsonType == EKsonType::MapFragment ? depth - 1 : depth;
}

// A list, map or attribute map opened by a value at `depth` is one container more than
// those around the value; readers of KSON (nesting limit 256) take at most 255 of them.
void CheckContainerDepth(int depth, const TOptions& options, TContext* context)
{
    // Equality is refused too: with MaxSerializeDepth containers already around the value, one
    // more would pass the limit.
    if (EnclosingContainers(depth, options) >= MaxSerializeDepth) [[unlikely]] {
        throw CreateKsonError(Format("Depth limit exceeded while serializing KSON: more than %v levels", MaxSerializeDepth), context);
    }
}

// KSON written as it is at `depth`, whose containers nest `levels` deep: its innermost
// container is opened by a value levels - 1 deeper.
void CheckRawDepth(int depth, int levels, const TOptions& options, TContext* context)
{
    // A scalar has 0 levels and opens nothing. With depth 3 and levels 2 the containers open at
    // depths 3 and 4, so the check is made for 4.
    if (levels > 0) {
        CheckContainerDepth(depth + levels - 1, options, context);
    }
}

// Whether more than `room` containers may be open at once in the KSON: every container
// takes an opening and a closing byte, and its opening is one of "[{<" (which strings may
// hold too, so counting them errs on the safe side).
bool MayNestDeeperThan(TStringBuf kson, size_t room)
{
    // Each container takes two bytes at least, so 4 bytes cannot hold more than 2 levels and need
    // no scan.
    if (kson.size() / 2 <= room) {
        return false;
    }
    const char* end = kson.data() + kson.size();
    size_t openings = 0;
    for (char opening : {'[', '{', '<'}) {
        for (const char* at = kson.data(); (at = static_cast<const char*>(std::memchr(at, opening, end - at))); ++at) {
            if (++openings > room) {
                return true;
            }
        }
    }
    return false;
}

// The KSON held by an other-columns object, checked for being written at `depth`. Its own
// nesting is not known; at the top level the writer, which reads it with the readers'
// limit, checks it. Deeper it is measured, unless it cannot reach the limit.
TStringBuf GetCheckedOtherColumnsKson(PyObject* object, const TOptions& options, int depth, TContext* context)
{
    TStringBuf kson = GetBriskOtherColumnsKsonString(object);
    int enclosing = EnclosingContainers(depth, options);
    // With 250 containers around the value and a limit of 255 the room is 5. The room is held at 0
    // from below, as a negative number would turn into a huge size_t and switch the check off.
    if (enclosing > 0 && MayNestDeeperThan(kson, static_cast<size_t>(std::max(MaxSerializeDepth - enclosing, 0)))) {
        CheckRawDepth(depth, MeasureNestingDepth(kson), options, context);
    }
    return kson;
}

// The map test of the values that are neither strings nor integers: dicts, lazy maps and
// the mappings that have items.
bool IsWrittenAsMap(PyObject* object)
{
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyDict_Type) {
        return true;
    }
    if (type == &PyList_Type || type == &PyTuple_Type) {
        return false;
    }
    if (IsKsonLazyMap(object)) {
        return true;
    }
    if (!PyMapping_Check(object)) {
        return false;
    }
    PyObject* items = nullptr;
    if (_PyObject_LookupAttr(object, TSerializeClasses::Get().ItemsName, &items) < 0) {
        ThrowPythonError();
    }
    Py_XDECREF(items);
    return items != nullptr;
}

// Stands for the writer at the top of a map fragment, which has no brackets: only the
// keyed items of a mapping can go there, and they go to the writer itself. Any event of
// the value's own is refused, before the writer has seen anything of it.
class TMapFragmentTop
    : public IKsonConsumer
{
public:
    TMapFragmentTop(PyObject* object, TContext* context)
        : Object_(object)
        , Context_(context)
    { }

    void OnStringScalar(TStringBuf /*value*/) override
    {
        RefuseValue();
    }

    void OnInt64Scalar(int64_t /*value*/) override
    {
        RefuseValue();
    }

    void OnUint64Scalar(uint64_t /*value*/) override
    {
        RefuseValue();
    }

    void OnDoubleScalar(double /*value*/) override
    {
        RefuseValue();
    }

    void OnBooleanScalar(bool /*value*/) override
    {
        RefuseValue();
    }

    void OnEntity() override
    {
        RefuseValue();
    }

    void OnBeginList() override
    {
        RefuseValue();
    }

    void OnListItem() override
    {
        RefuseValue();
    }

    void OnEndList() override
    {
        RefuseValue();
    }

    void OnBeginMap() override
    {
        RefuseValue();
    }

    void OnKeyedItem(TStringBuf /*key*/) override
    {
        RefuseValue();
    }

    void OnEndMap() override
    {
        RefuseValue();
    }

    void OnBeginAttributes() override
    {
        // A mapping is the right kind of value here and fails only because of its attributes, so
        // it gets a message of its own. Empty attributes never get this far, since
        // SerializeAttributes writes no event for them.
        if (!IsWrittenAsMap(Object_)) {
            RefuseValue();
        }
        throw CreateKsonError("Attributes of a mapping cannot be serialized to KSON map fragment since its top level has no place for them", Context_);
    }

    void OnEndAttributes() override
    {
        RefuseValue();
    }

    void OnRaw(TStringBuf /*kson*/, EKsonType /*type*/) override
    {
        RefuseValue();
    }

private:
    PyObject* const Object_;
    TContext* const Context_;

    [[noreturn]] void RefuseValue() const
    {
        throw CreateKsonError(
            Format("Value of type %Qv cannot be serialized to KSON map fragment since it is not a mapping",
                Py::Repr(Py::Object(reinterpret_cast<PyObject*>(Py_TYPE(Object_))))),
            Context_);
    }
};

// Writes one key and its value. The key bytes may live in keyHolder, which stays in scope until
// the context entry is popped. If the value throws, Pop is not reached and the context still names
// the failing key.
void WriteKeyedItem(PyObject* key, PyObject* value, IKsonConsumer* consumer, const TOptions& options, int depth, TContext* context)
{
    ValidateKeyType(key, context);
    TPyRef keyHolder;
    TStringBuf keyBytes = EncodeStringObject(key, options.Encoding, context, &keyHolder);
    consumer->OnKeyedItem(keyBytes);
    context->Push(keyBytes);
    SerializeValue(value, consumer, options, depth + 1, context);
    context->Pop();
}

// An entry can be in one of three forms: a Python object built earlier, raw KSON, or a scalar
// parser item. The built object goes first, as Python code may have changed it since, and the
// stored form would then be out of date.
void SerializeLazyMapFragment(PyObject* object, IKsonConsumer* consumer, const TOptions& options, int depth, TContext* context)
{
    if (options.SortKeys) {
        throw Py::RuntimeError("sort_keys=True is not implemented for lazy map fragment");
    }
    for (auto& [key, value] : GetLazyDict(object)->GetUnderlyingHashMap()) {
        ValidateKeyType(key.Get(), nullptr);
        TPyRef keyHolder;
        TStringBuf keyBytes = EncodeStringObject(key.Get(), options.Encoding, context, &keyHolder);
        consumer->OnKeyedItem(keyBytes);
        context->Push(keyBytes);
        if (value.Built) {
            SerializeValue(value.Built.Get(), consumer, options, depth + 1, context);
        } else if (auto* raw = std::get_if<TSharedRef>(&value.Value)) {
            // Raw bytes are passed on without parsing, so their containers would escape the depth
            // check; the depth noted when the map was read stands in for them.
            CheckRawDepth(depth + 1, value.RawDepth, options, context);
            consumer->OnRaw(TStringBuf(raw->Begin(), raw->Size()), EKsonType::Node);
        } else {
            const auto& item = std::get<NKson::TKsonItem>(value.Value);
            switch (item.GetType()) {
                case NKson::EKsonItemType::EntityValue:
                    consumer->OnEntity();
                    break;
                case NKson::EKsonItemType::BooleanValue:
                    consumer->OnBooleanScalar(item.UncheckedAsBoolean());
                    break;
                case NKson::EKsonItemType::Int64Value:
                    consumer->OnInt64Scalar(item.UncheckedAsInt64());
                    break;
                case NKson::EKsonItemType::Uint64Value:
                    consumer->OnUint64Scalar(item.UncheckedAsUint64());
                    break;
                case NKson::EKsonItemType::DoubleValue:
                    consumer->OnDoubleScalar(item.UncheckedAsDouble());
                    break;
                default:
                    // ParseMapLazy stores parser items only for the five types above; strings are
                    // kept as raw KSON.
                    ZR_ABORT();
            }
        }
        context->Pop();
    }
}

// Writes the keyed items of a mapping without brackets, so that it serves maps, attributes and map
// fragments alike. Lazy maps have their own writer, an exact dict is walked directly, and other
// mappings, as well as sorted output, go through a list or iterator of pairs.
void SerializeMapFragment(PyObject* object, IKsonConsumer* consumer, const TOptions& options, int depth, TContext* context)
{
    if (IsKsonLazyMap(object)) {
        SerializeLazyMapFragment(object, consumer, options, depth, context);
        return;
    }
    if (!options.SortKeys && PyDict_CheckExact(object)) {
        // The dict is walked in place; each pair is held while it is written, so
        // Python code run meanwhile cannot free it.
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(object, &position, &key, &value)) {
            // PyDict_Next gives borrowed references, which die if a hook called below removes the
            // entry.
            TPyRef keyHolder(Py_NewRef(key));
            TPyRef valueHolder(Py_NewRef(value));
            WriteKeyedItem(key, value, consumer, options, depth, context);
        }
        return;
    }
    TPyRef items;
    if (PyDict_CheckExact(object)) {
        items.Reset(CheckNew(PyDict_Items(object)));
    } else {
        // A subclass of dict lands here too, so an items method that it overrides is respected.
        items.Reset(CheckNew(PyObject_CallMethodNoArgs(object, TSerializeClasses::Get().ItemsName)));
    }
    TPyRef iterator(CheckNew(PyObject_GetIter(items.Get())));
    auto pairOf = [](PyObject* item) {
        TPyRef key(CheckNew(PySequence_GetItem(item, 0)));
        TPyRef value(CheckNew(PySequence_GetItem(item, 1)));
        return std::pair(std::move(key), std::move(value));
    };
    if (!options.SortKeys) {
        while (TPyRef item{PyIter_Next(iterator.Get())}) {
            auto [key, value] = pairOf(item.Get());
            WriteKeyedItem(key.Get(), value.Get(), consumer, options, depth, context);
        }
        // The iterator returns null both at its end and on failure; without this test an exception
        // would pass for the end and cut the map short.
        if (PyErr_Occurred()) {
            ThrowPythonError();
        }
        return;
    }
    std::vector<std::pair<TString, TPyRef>> sorted;
    while (TPyRef item{PyIter_Next(iterator.Get())}) {
        auto [key, value] = pairOf(item.Get());
        ValidateKeyType(key.Get(), context);
        TPyRef keyHolder;
        // Copied into a TString, because the view may point into keyHolder or the key, and both
        // are gone after this round.
        TString encoded(EncodeStringObject(key.Get(), options.Encoding, context, &keyHolder));
        sorted.emplace_back(std::move(encoded), std::move(item));
    }
    if (PyErr_Occurred()) {
        ThrowPythonError();
    }
    // Keys are ordered by their encoded bytes. Two different Python keys can have the same bytes,
    // such as text "a" and bytes "a", and the stable sort keeps them in the order they were
    // iterated.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& lhs, const auto& rhs) {
        return lhs.first < rhs.first;
    });
    for (const auto& [encoded, item] : sorted) {
        // The encoded copy was needed only for the order; WriteKeyedItem checks and encodes the
        // key again from the pair.
        auto [key, value] = pairOf(item.Get());
        WriteKeyedItem(key.Get(), value.Get(), consumer, options, depth, context);
    }
}

void SerializeToKsonTypeHook(PyObject* object, IKsonConsumer* consumer, const TOptions& options, int depth, TContext* context)
{
    TPyRef result(CheckNew(PyObject_CallMethodNoArgs(object, TSerializeClasses::Get().ToKsonTypeName)));
    // The result takes the object's place, so the depth does not change. It can again be any
    // supported value, even one with attributes or a hook of its own.
    SerializeValue(result.Get(), consumer, options, depth, context);
}

void SerializeAttributes(PyObject* object, IKsonConsumer* consumer, const TOptions& options, int depth, TContext* context)
{
    TPyRef attributes(CheckNew(PyObject_GetAttr(object, TSerializeClasses::Get().AttributesName)));
    PyObject* value = attributes.Get();
    // A list passes Python's mapping check, so sequences are ruled out separately; a dict is not a
    // sequence for that check.
    if ((!PyMapping_Check(value) && value != Py_None) || PySequence_Check(value)) {
        throw CreateKsonError("Invalid field 'attributes', it is neither mapping nor None", context);
    }
    if (value == Py_None) {
        return;
    }
    Py_ssize_t size = PyMapping_Size(value);
    if (size < 0) {
        ThrowPythonError();
    }
    // Empty attributes are left out altogether, so the value is written without an empty "<>" in
    // front.
    if (size == 0) {
        return;
    }
    // The attribute map closes before the value itself opens, so both are checked at the same
    // depth and do not add up.
    CheckContainerDepth(depth, options, context);
    consumer->OnBeginAttributes();
    context->PushAttributesStarted();
    SerializeMapFragment(value, consumer, options, depth, context);
    context->Pop();
    consumer->OnEndAttributes();
}

// The value's own events go to `consumer`; the items of a map it is written as, and the
// value of its hook, go to `writer`. The two differ only at the top of a map fragment.
void SerializeValueTo(PyObject* object, IKsonConsumer* consumer, IKsonConsumer* writer, const TOptions& options, int depth, TContext* context)
{
    const auto& classes = TSerializeClasses::Get();
    bool plain = IsPlainBuiltin(object);
    if (!plain && IsBriskOtherColumns(object)) {
        // Handed on as the KSON it holds, unparsed when it was never looked into.
        consumer->OnRaw(GetCheckedOtherColumnsKson(object, options, depth, context), EKsonType::Node);
        return;
    }
    // IgnoreInnerAttributes spares the top value: at depth 0 attributes are written in either
    // case. If the object has a hook, the hook writes everything and the object's own attributes
    // are not added.
    if (!plain && (!options.IgnoreInnerAttributes || depth == 0) && HasAttributes(object)) {
        if (HasCallableToKsonType(object)) {
            SerializeToKsonTypeHook(object, writer, options, depth, context);
            return;
        }
        SerializeAttributes(object, consumer, options, depth, context);
    }

    PyTypeObject* type = Py_TYPE(object);
    if (PyUnicode_Check(object) || PyBytes_Check(object)) {
        TPyRef holder;
        consumer->OnStringScalar(EncodeStringObject(object, options.Encoding, context, &holder));
        return;
    }
    // Must come before the integer test, because bool is a subclass of int and True would be
    // written as a number.
    if (type == &PyBool_Type) {
        consumer->OnBooleanScalar(object == Py_True);
        return;
    }
    if (PyLong_Check(object)) {
        SerializePythonInteger(object, consumer, context);
        return;
    }
    if (classes.KsonStringProxy && type == reinterpret_cast<PyTypeObject*>(classes.KsonStringProxy)) {
        TPyRef bytes(CheckNew(PyObject_GetAttrString(object, "_bytes")));
        consumer->OnStringScalar(Py::ConvertToStringBuf(bytes.Get()));
        return;
    }
    if (IsWrittenAsMap(object)) {
        // Only the outermost map of a map fragment goes without brackets; maps further down are
        // written in full.
        bool brackets = !(depth <= 0 && options.KsonType == EKsonType::MapFragment);
        if (brackets) {
            CheckContainerDepth(depth, options, context);
            consumer->OnBeginMap();
        }
        // The items go to writer: at the top of a fragment consumer is the refusing
        // TMapFragmentTop, which would reject the first key.
        SerializeMapFragment(object, writer, options, depth, context);
        if (brackets) {
            consumer->OnEndMap();
        }
        return;
    }
    if (PySequence_Check(object)) {
        CheckContainerDepth(depth, options, context);
        consumer->OnBeginList();
        if (type == &PyList_Type || type == &PyTuple_Type) {
            // The size is read again in each round, as a hook run by an item may shrink the list.
            // The item is held for the same reason while it is written.
            for (Py_ssize_t index = 0; index < PySequence_Fast_GET_SIZE(object); ++index) {
                consumer->OnListItem();
                context->Push(static_cast<int32_t>(index));
                TPyRef item(Py_NewRef(PySequence_Fast_GET_ITEM(object, index)));
                SerializeValue(item.Get(), consumer, options, depth + 1, context);
                context->Pop();
            }
        } else {
            for (Py_ssize_t index = 0;; ++index) {
                // Other sequences are asked for their length in each round, so one that changes
                // while it is written ends at its current length.
                Py_ssize_t size = PySequence_Size(object);
                if (size < 0) {
                    ThrowPythonError();
                }
                if (index >= size) {
                    break;
                }
                consumer->OnListItem();
                context->Push(static_cast<int32_t>(index));
                TPyRef item(CheckNew(PySequence_GetItem(object, index)));
                SerializeValue(item.Get(), consumer, options, depth + 1, context);
                context->Pop();
            }
        }
        consumer->OnEndList();
        return;
    }
    if (PyFloat_Check(object)) {
        double value = PyFloat_AsDouble(object);
        // -1.0 is a valid value too; only a pending exception makes it an error.
        if (value == -1.0 && PyErr_Occurred()) {
            ThrowPythonError();
        }
        consumer->OnDoubleScalar(value);
        return;
    }
    if (object == Py_None || type == reinterpret_cast<PyTypeObject*>(classes.KsonEntity)) {
        consumer->OnEntity();
        return;
    }
    // Reached by an object that fits no form above and whose hook was not tried, either because it
    // has no attributes or because they are ignored at this depth.
    if (!plain && HasCallableToKsonType(object)) {
        SerializeToKsonTypeHook(object, writer, options, depth, context);
        return;
    }
    throw CreateKsonError(
        Format("Value %v cannot be serialized to KSON since it has unsupported type %Qv",
            Py::Repr(Py::Object(object)),
            Py::Repr(Py::Object(reinterpret_cast<PyObject*>(type)))),
        context);
}

void SerializeValue(PyObject* object, IKsonConsumer* consumer, const TOptions& options, int depth, TContext* context)
{
    // Guards the C stack. The depth limit does not cover hooks, which recurse at an unchanged
    // depth, so one that returns its own object is stopped here with a RecursionError. TLeave is
    // set up only after the entry succeeded, which keeps the two calls paired when an exception is
    // thrown.
    if (Py_EnterRecursiveCall(" while serializing KSON")) {
        ThrowPythonError();
    }
    struct TLeave
    {
        ~TLeave()
        {
            Py_LeaveRecursiveCall();
        }
    } leave;

    if (depth <= 0 && options.KsonType == EKsonType::MapFragment) [[unlikely]] {
        // The filter is built afresh for the result of a hook as well, since that is written at
        // the same depth; the message then names the type of the result.
        TMapFragmentTop top(object, context);
        SerializeValueTo(object, &top, consumer, options, depth, context);
    } else {
        SerializeValueTo(object, consumer, consumer, options, depth, context);
    }
}

} // namespace

// A starting depth above 0 is for values written inside containers that the caller has already
// opened: they count towards the limit, and the value is no longer the top of a fragment.
void Serialize(
    const Py::Object& object,
    IKsonConsumer* consumer,
    const std::optional<TString>& encoding,
    bool ignoreInnerAttributes,
    EKsonType ksonType,
    bool sortKeys,
    int depth,
    TContext* context)
{
    // The code below uses the context without testing it, so a local one stands in if the caller
    // passes null.
    TContext ownContext;
    if (!context) {
        context = &ownContext;
    }
    TOptions options{encoding, ignoreInnerAttributes, ksonType, sortKeys};
    SerializeValue(object.ptr(), consumer, options, depth, context);
}

////////////////////////////////////////////////////////////////////////////////

void Deserialize(Py::Object& result, const INodePtr& node, const std::optional<TString>& encoding)
{
    Py::Object attributes(Py::Dict{});
    if (!node->Attributes().ListKeys().empty()) {
        Deserialize(attributes, node->Attributes().ToMap(), encoding);
    }
    Py::Object value;
    std::string className;
    switch (node->GetType()) {
        case ENodeType::Map: {
            Py::Dict dict;
            for (const auto& [key, child] : node->AsMap()->GetChildren()) {
                Py::Object converted;
                Deserialize(converted, child, encoding);
                // Map keys are always decoded as UTF-8 and become text; the encoding argument
                // applies to string values only. A key that is not valid UTF-8 raises an error.
                Py::Object pyKey(CheckNew(PyUnicode_DecodeUTF8(key.data(), key.size(), "strict")), /*owned*/ true);
                dict.setItem(pyKey, converted);
            }
            value = dict;
            className = "KsonMap";
            break;
        }
        case ENodeType::Entity:
            value = Py::None();
            className = "KsonEntity";
            break;
        case ENodeType::Boolean:
            value = Py::Boolean(node->AsBoolean()->GetValue());
            className = "KsonBoolean";
            break;
        case ENodeType::Int64:
            value = Py::Object(CheckNew(PyLong_FromLongLong(node->AsInt64()->GetValue())), true);
            className = "KsonInt64";
            break;
        case ENodeType::Uint64:
            value = Py::Object(CheckNew(PyLong_FromUnsignedLongLong(node->AsUint64()->GetValue())), true);
            className = "KsonUint64";
            break;
        case ENodeType::Double:
            value = Py::Float(node->AsDouble()->GetValue());
            className = "KsonDouble";
            break;
        case ENodeType::String: {
            const TString& bytes = node->AsString()->GetValue();
            Py::Object pyBytes = Py::ConvertToPythonString(bytes);
            if (encoding) {
                // Decoding is strict and has no proxy to fall back on, so bytes that do not fit
                // the encoding raise an error.
                value = Py::Object(CheckNew(PyUnicode_FromEncodedObject(pyBytes.ptr(), encoding->c_str(), "strict")), true);
                className = "KsonUnicode";
            } else {
                value = pyBytes;
                className = "KsonString";
            }
            break;
        }
        case ENodeType::List: {
            Py::List list;
            for (const auto& child : node->AsList()->GetChildren()) {
                Py::Object converted;
                Deserialize(converted, child, encoding);
                list.append(converted);
            }
            value = list;
            className = "KsonList";
            break;
        }
        default:
            THROW_ERROR_EXCEPTION("Unsupported node type %Qlv", node->GetType());
    }
    result = CreateKsonObject(className, value, attributes);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
