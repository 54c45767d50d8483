/*
 * Turns the items under a pull parser's cursor into Python objects by recursive descent.
 * ParseObject looks at the current item and hands containers to ParseMap and ParseList, which call
 * it again for their values; ParseObjectLazy and ParseMapLazy do the same but store map values
 * unparsed or as parser items. The methods share one cursor: each starts on the first item of its
 * value and leaves the cursor just behind the last. String bytes are views into the parser, so
 * they are turned into Python objects before the cursor moves.
 */
#include "pull_object_builder.h"
#include "lazy_dict.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

using NKson::EKsonItemType;

namespace {

// Process-wide class slots, filled on first use and kept.
struct TBuilderClasses
{
    PyObject* KsonString;
    PyObject* KsonUnicode;
    PyObject* KsonStringProxy;
    PyObject* KsonInt64;
    PyObject* KsonUint64;
    PyObject* KsonDouble;
    PyObject* KsonBoolean;
    PyObject* KsonEntity;
    PyObject* KsonList;
    PyObject* KsonMap;
    PyObject* AttributesName;

    // The slots are never released, so the callers use these pointers as borrowed references.
    static const TBuilderClasses& Get()
    {
        static TBuilderClasses* classes = nullptr;
        return GetOrMakeUnderGil(classes, &Create);
    }

private:
    static TBuilderClasses Create()
    {
        TBuilderClasses result;
        result.KsonString = GetKsonTypeClass("KsonString").Release();
        result.KsonUnicode = GetKsonTypeClass("KsonUnicode").Release();
        // This class may be missing: the slot is then null, and ParseString checks it before use.
        result.KsonStringProxy = FindKsonTypeClass("KsonStringProxy").Release();
        result.KsonInt64 = GetKsonTypeClass("KsonInt64").Release();
        result.KsonUint64 = GetKsonTypeClass("KsonUint64").Release();
        result.KsonDouble = GetKsonTypeClass("KsonDouble").Release();
        result.KsonBoolean = GetKsonTypeClass("KsonBoolean").Release();
        result.KsonEntity = GetKsonTypeClass("KsonEntity").Release();
        result.KsonList = GetKsonTypeClass("KsonList").Release();
        result.KsonMap = GetKsonTypeClass("KsonMap").Release();
        // An interned name lets attribute access compare pointers before it compares text.
        result.AttributesName = CheckNew(PyUnicode_InternFromString("attributes"));
        return result;
    }
};

// Skips a value while counting the containers open at once in it; the other events are
// the null visitor's.
class TNestingDepthVisitor
    : public NKson::NDetail::TNullVisitor
{
public:
    int GetDepth() const
    {
        return Deepest_;
    }

    void OnBeginAttributes()
    {
        Open();
    }
    void OnEndAttributes()
    {
        --Open_;
    }
    void OnBeginMap()
    {
        Open();
    }
    void OnEndMap()
    {
        --Open_;
    }
    void OnBeginList()
    {
        Open();
    }
    void OnEndList()
    {
        --Open_;
    }

private:
    int Open_ = 0;
    int Deepest_ = 0;

    void Open()
    {
        // The deepest level is kept apart from the current one because Open_ falls again at each
        // closing event. In "[[1];{a=2}]" Open_ goes 1, 2, 1, 2, 1, 0 and Deepest_ stays 2.
        Deepest_ = std::max(Deepest_, ++Open_);
    }
};

bool BeginsContainer(const NKson::TKsonItem& item)
{
    auto type = item.GetType();
    return type == EKsonItemType::BeginMap || type == EKsonItemType::BeginList || type == EKsonItemType::BeginAttributes;
}

} // namespace

// The first item is already taken from the parser, so it is passed on to the traversal, which
// walks the rest. For "<a=[1]>2" the attribute map counts 1 and the list in it 2; the value after
// the attributes is walked as well but adds nothing, so the result is 2.
int MeasureNestingDepth(TStringBuf kson)
{
    TMemoryInput input(kson);
    NKson::TKsonPullParser parser(&input, NKson::EKsonType::Node);
    auto item = parser.Next();
    if (!BeginsContainer(item)) {
        return 0;
    }
    TNestingDepthVisitor visitor;
    parser.TraverseComplexValueOrAttributes(&visitor, item, /*stopAfterAttributes*/ false);
    return visitor.GetDepth();
}

// Utf8_ and StringCache_ are set from the member Encoding_, not from the moved argument, which
// relies on Encoding_ being declared before them.
TPullObjectBuilder::TPullObjectBuilder(NKson::TKsonPullParser* parser, bool alwaysCreateAttributes, std::optional<TString> encoding)
    : Parser_(parser)
    , Cursor_(parser)
    , AlwaysCreateAttributes_(alwaysCreateAttributes)
    , Encoding_(std::move(encoding))
    , Utf8_(IsUtf8Encoding(Encoding_))
    , StringCache_(/*enable*/ true, Encoding_)
{
    // In a list or map fragment this puts the cursor on the first real item, which is where the
    // parse methods expect it.
    Cursor_.TryConsumeFragmentStart();
    EmptyTuple_.Reset(CheckNew(PyTuple_New(0)));
    SingleItemTuple_.Reset(CheckNew(PyTuple_New(1)));
}

// Calls a value class with one argument through a tuple that is reused to avoid an allocation per
// value. It takes over the reference in plain and returns a new reference that the caller must
// own. The tuple keeps the last argument alive until the next call or the end of the builder.
PyObject* TPullObjectBuilder::Wrap(PyObject* cls, TPyRef plain)
{
    // A class that kept its argument list gets a list of its own: one that anybody else
    // holds is never changed.
    if (Py_REFCNT(SingleItemTuple_.Get()) != 1) {
        SingleItemTuple_.Reset(CheckNew(PyTuple_New(1)));
    }
    // The old item is released only after the slot holds the new one, so code run by its
    // destructor never meets a dead pointer in the tuple. In a fresh tuple the slot is null, hence
    // Py_XDECREF.
    PyObject* previous = PyTuple_GET_ITEM(SingleItemTuple_.Get(), 0);
    PyTuple_SET_ITEM(SingleItemTuple_.Get(), 0, plain.Release());
    Py_XDECREF(previous);
    return CheckNew(PyObject_Call(cls, SingleItemTuple_.Get(), nullptr));
}

// Without an encoding the result is bytes, otherwise text. Text that cannot be decoded becomes a
// KsonStringProxy if that class exists, whatever wrap says; without the class the decoding error
// is raised.
TPyRef TPullObjectBuilder::ParseString(bool wrap)
{
    const auto& classes = TBuilderClasses::Get();
    TStringBuf bytes = Cursor_->UncheckedAsString();
    if (!Encoding_) {
        TPyRef plain(CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size())));
        Cursor_.Next();
        return wrap ? TPyRef(Wrap(classes.KsonString, std::move(plain))) : std::move(plain);
    }
    PyObject* decoded = nullptr;
    TPyRef bytesObject;
    if (Utf8_) {
        // UTF-8 is decoded straight from the parser's bytes; other encodings go through a
        // temporary bytes object, which the proxy branch below then reuses.
        decoded = PyUnicode_DecodeUTF8(bytes.data(), bytes.size(), "strict");
    } else {
        bytesObject.Reset(CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size())));
        decoded = PyUnicode_FromEncodedObject(bytesObject.Get(), Encoding_->c_str(), "strict");
    }
    if (!decoded) {
        if (!classes.KsonStringProxy) {
            ThrowPythonError();
        }
        // The decoding error is dealt with from here on, and Python must not be called with an
        // exception still pending.
        PyErr_Clear();
        if (!bytesObject) {
            bytesObject.Reset(CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size())));
        }
        Cursor_.Next();
        // The client's proxy class takes the bytes; "_bytes" is set as well.
        TPyRef proxy(CheckNew(PyObject_CallOneArg(classes.KsonStringProxy, bytesObject.Get())));
        if (PyObject_SetAttrString(proxy.Get(), "_bytes", bytesObject.Get()) < 0) {
            ThrowPythonError();
        }
        return proxy;
    }
    TPyRef plain(decoded);
    Cursor_.Next();
    return wrap ? TPyRef(Wrap(classes.KsonUnicode, std::move(plain))) : std::move(plain);
}

// Builds the value at the cursor. A null result comes only from the end of the stream; the
// recursive callers, for which a value is required there, raise the pending StopIteration instead
// of passing null on.
TPyRef TPullObjectBuilder::ParseObject(bool hasAttributes)
{
    const auto& classes = TBuilderClasses::Get();
    bool wrap = hasAttributes || AlwaysCreateAttributes_;
    switch (Cursor_->GetType()) {
        case EKsonItemType::EndOfStream:
            PyErr_SetNone(PyExc_StopIteration);
            return TPyRef();
        case EKsonItemType::BeginMap:
            Cursor_.Next();
            return ParseMap(EKsonItemType::EndMap, hasAttributes);
        case EKsonItemType::BeginAttributes: {
            Cursor_.Next();
            // The attributes come first in the input but can be set only once the value exists.
            // Parsing the value with hasAttributes set forces a kson_types class, because a plain
            // int or dict takes no new attributes.
            TPyRef attributes = ParseMap(EKsonItemType::EndAttributes, false);
            TPyRef value = ParseObject(/*hasAttributes*/ true);
            if (!value) {
                ThrowPythonError();
            }
            if (PyObject_SetAttr(value.Get(), classes.AttributesName, attributes.Get()) < 0) {
                ThrowPythonError();
            }
            return value;
        }
        case EKsonItemType::BeginList:
            Cursor_.Next();
            return ParseList(hasAttributes);
        case EKsonItemType::EntityValue:
            Cursor_.Next();
            if (wrap) {
                return TPyRef(Wrap(classes.KsonEntity, TPyRef(Py_NewRef(Py_None))));
            }
            return TPyRef(Py_NewRef(Py_None));
        case EKsonItemType::BooleanValue: {
            TPyRef plain(PyBool_FromLong(Cursor_->UncheckedAsBoolean()));
            Cursor_.Next();
            return wrap ? TPyRef(Wrap(classes.KsonBoolean, std::move(plain))) : std::move(plain);
        }
        case EKsonItemType::Int64Value: {
            TPyRef plain(CheckNew(PyLong_FromLongLong(Cursor_->UncheckedAsInt64())));
            Cursor_.Next();
            return wrap ? TPyRef(Wrap(classes.KsonInt64, std::move(plain))) : std::move(plain);
        }
        case EKsonItemType::Uint64Value: {
            TPyRef plain(CheckNew(PyLong_FromUnsignedLongLong(Cursor_->UncheckedAsUint64())));
            Cursor_.Next();
            // Wrapped even when no attributes are asked for: a plain int would lose the type,
            // since the serializer writes a plain 5 as int64 and not as uint64.
            return TPyRef(Wrap(classes.KsonUint64, std::move(plain)));
        }
        case EKsonItemType::DoubleValue: {
            TPyRef plain(CheckNew(PyFloat_FromDouble(Cursor_->UncheckedAsDouble())));
            Cursor_.Next();
            return wrap ? TPyRef(Wrap(classes.KsonDouble, std::move(plain))) : std::move(plain);
        }
        case EKsonItemType::StringValue:
            return ParseString(wrap);
        default:
            // Closing items do not start a value; ParseMap and ParseList consume them before they
            // can get here.
            ZR_ABORT();
    }
}

TPyRef TPullObjectBuilder::ParseMap(EKsonItemType end, bool hasAttributes)
{
    const auto& classes = TBuilderClasses::Get();
    TPyRef result;
    // An attribute map is a plain dict even when AlwaysCreateAttributes_ is set, as it cannot have
    // attributes itself; its values still follow that flag.
    if ((hasAttributes || AlwaysCreateAttributes_) && end != EKsonItemType::EndAttributes) {
        result.Reset(CheckNew(PyObject_Call(classes.KsonMap, EmptyTuple_.Get(), nullptr)));
    } else {
        result.Reset(CheckNew(PyDict_New()));
    }
    while (Cursor_->GetType() != end) {
        ZR_VERIFY(Cursor_->GetType() == EKsonItemType::StringValue);
        TPyRef key = StringCache_.GetPythonString(Cursor_->UncheckedAsString());
        Cursor_.Next();
        TPyRef value = ParseObject(false);
        if (!value) {
            ThrowPythonError();
        }
        // A repeated key keeps its first place and takes the last value. The dict holds references
        // of its own, so key and value are released here as usual.
        if (PyDict_SetItem(result.Get(), key.Get(), value.Get()) < 0) {
            ThrowPythonError();
        }
    }
    // The end of the stream is not an item to step over: the cursor stays on it, and a further
    // ParseObject reports StopIteration.
    if (end != EKsonItemType::EndOfStream) {
        Cursor_.Next();
    }
    return result;
}

TPyRef TPullObjectBuilder::ParseList(bool hasAttributes)
{
    const auto& classes = TBuilderClasses::Get();
    TPyRef result;
    bool typed = hasAttributes || AlwaysCreateAttributes_;
    if (typed) {
        result.Reset(CheckNew(PyObject_Call(classes.KsonList, EmptyTuple_.Get(), nullptr)));
    } else {
        result.Reset(CheckNew(PyList_New(0)));
    }
    while (Cursor_->GetType() != EKsonItemType::EndList) {
        TPyRef item = ParseObject(false);
        if (!item) {
            ThrowPythonError();
        }
        // The list takes a reference of its own, and item drops the builder's at the end of each
        // round.
        if (PyList_Append(result.Get(), item.Get()) < 0) {
            ThrowPythonError();
        }
    }
    Cursor_.Next();
    return result;
}

////////////////////////////////////////////////////////////////////////////////

TPyRef TPullObjectBuilder::ParseObjectLazy(bool hasAttributes)
{
    const auto& classes = TBuilderClasses::Get();
    switch (Cursor_->GetType()) {
        case EKsonItemType::BeginMap:
            Cursor_.Next();
            return ParseMapLazy(EKsonItemType::EndMap);
        case EKsonItemType::BeginAttributes: {
            Cursor_.Next();
            TPyRef attributes = ParseMapLazy(EKsonItemType::EndAttributes);
            TPyRef value = ParseObjectLazy(/*hasAttributes*/ true);
            if (!value) {
                ThrowPythonError();
            }
            if (PyObject_SetAttr(value.Get(), classes.AttributesName, attributes.Get()) < 0) {
                ThrowPythonError();
            }
            return value;
        }
        case EKsonItemType::BeginList:
            Cursor_.Next();
            // Lists are not lazy: ParseList uses ParseObject for its items, so maps inside a list
            // are built at once. Scalars go the same way through the default case.
            return ParseList(hasAttributes);
        default:
            return ParseObject(hasAttributes);
    }
}

// Makes a lazy map out of the entries up to end. Null, boolean and number values are kept as
// parser items; strings and containers are kept as the bytes they were read from, together with
// their nesting depth.
TPyRef TPullObjectBuilder::ParseMapLazy(EKsonItemType end)
{
    TPyRef result = CreateLazyMap(/*withAttributes*/ end != EKsonItemType::EndAttributes, AlwaysCreateAttributes_, Encoding_);
    TLazyDict* storage = GetLazyDict(result.Get());
    // The raw values of the map are recorded one after another into one buffer, which
    // their entries then share; the entries are stored in input order at the end.
    struct TPendingEntry
    {
        TPyRef Key;
        std::optional<NKson::TKsonItem> Item;
        size_t Begin = 0;
        size_t End = 0;
        int Depth = 0;
    };
    std::vector<TPendingEntry> entries;
    TStringStream sink;
    while (Cursor_->GetType() != end) {
        ZR_VERIFY(Cursor_->GetType() == EKsonItemType::StringValue);
        TPendingEntry entry;
        entry.Key = StringCache_.GetPythonString(Cursor_->UncheckedAsString());
        // Remembers where this entry's bytes begin in the shared buffer, both to drop them again
        // for a scalar and to look for the separator behind them.
        size_t mark = sink.Str().size();
        // Recording has to start before the cursor moves on, or the first bytes of the value would
        // be missing from the buffer.
        Cursor_.StartRecording(&sink);
        Cursor_.Next();
        switch (Cursor_->GetType()) {
            case EKsonItemType::EntityValue:
            case EKsonItemType::BooleanValue:
            case EKsonItemType::Int64Value:
            case EKsonItemType::Uint64Value:
            case EKsonItemType::DoubleValue:
                Cursor_.CancelRecording();
                sink.Str().resize(mark);
                entry.Item = Cursor_.GetCurrent();
                Cursor_.Next();
                break;
            default: {
                // Skipped by hand rather than by the cursor, so that the depth of the
                // value is noted on the way: writing it again deeper than it was read is
                // then checked without parsing it.
                TNestingDepthVisitor visitor;
                Parser_->TraverseComplexValueOrAttributes(&visitor, Cursor_.GetCurrent(), /*stopAfterAttributes*/ false);
                // Recording ends before the cursor moves, so that the next key does not end up in
                // this value's bytes.
                Parser_->FinishRecording();
                Cursor_.Next();
                entry.Depth = visitor.GetDepth();
                const TString& recorded = sink.Str();
                // The search starts at mark, since earlier entries left their own separators in
                // the buffer. If "=[1;2]" was recorded at mark 10, the separator is at 10, Begin
                // is 11 and End is 16.
                size_t equality = recorded.find('=', mark);
                ZR_VERIFY(equality != TString::npos);
                entry.Begin = equality + 1;
                entry.End = recorded.size();
                break;
            }
        }
        entries.push_back(std::move(entry));
    }
    // Slices are made only now because the buffer may move while it grows; until then the entries
    // hold offsets. Each slice keeps the whole buffer alive.
    auto raw = TSharedRef::FromString(std::move(sink.Str()));
    for (auto& entry : entries) {
        if (entry.Item) {
            storage->SetItem(std::move(entry.Key), TLazyDictValue{*entry.Item, TPyRef()});
        } else {
            storage->SetItem(std::move(entry.Key), TLazyDictValue{raw.Slice(entry.Begin, entry.End), TPyRef(), entry.Depth});
        }
    }
    if (end != EKsonItemType::EndOfStream) {
        Cursor_.Next();
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
