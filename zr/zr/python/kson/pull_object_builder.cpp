#include "pull_object_builder.h"
#include "lazy_dict.h"

#include <library/cpp/zr/misc/assert.h>

#include <util/stream/str.h>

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

    static const TBuilderClasses& Get()
    {
        static TBuilderClasses* classes = nullptr;
        return GetOrMakeUnderGil(classes, &Create);
    }

private:
    static TBuilderClasses Create()
    {
        TBuilderClasses result;
        result.KsonString = GetKsonTypeClass("KsonString").release();
        result.KsonUnicode = GetKsonTypeClass("KsonUnicode").release();
        result.KsonStringProxy = FindKsonTypeClass("KsonStringProxy").release();
        result.KsonInt64 = GetKsonTypeClass("KsonInt64").release();
        result.KsonUint64 = GetKsonTypeClass("KsonUint64").release();
        result.KsonDouble = GetKsonTypeClass("KsonDouble").release();
        result.KsonBoolean = GetKsonTypeClass("KsonBoolean").release();
        result.KsonEntity = GetKsonTypeClass("KsonEntity").release();
        result.KsonList = GetKsonTypeClass("KsonList").release();
        result.KsonMap = GetKsonTypeClass("KsonMap").release();
        result.AttributesName = CheckNew(PyUnicode_InternFromString("attributes"));
        return result;
    }
};


} // namespace

TPullObjectBuilder::TPullObjectBuilder(NKson::TKsonPullParser* parser, bool alwaysCreateAttributes, std::optional<TString> encoding)
    : Cursor_(parser)
    , AlwaysCreateAttributes_(alwaysCreateAttributes)
    , Encoding_(std::move(encoding))
    , Utf8_(IsUtf8Encoding(Encoding_))
    , StringCache_(/*enable*/ true, Encoding_)
{
    Cursor_.TryConsumeFragmentStart();
    EmptyTuple_.reset(CheckNew(PyTuple_New(0)));
}

PyObject* TPullObjectBuilder::Wrap(PyObject* cls, TPyObjectPtr plain)
{
    return CheckNew(PyObject_CallOneArg(cls, plain.get()));
}

TPyObjectPtr TPullObjectBuilder::ParseString(bool wrap)
{
    const auto& classes = TBuilderClasses::Get();
    TStringBuf bytes = Cursor_->UncheckedAsString();
    if (!Encoding_) {
        TPyObjectPtr plain(CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size())));
        Cursor_.Next();
        return wrap ? TPyObjectPtr(Wrap(classes.KsonString, std::move(plain))) : std::move(plain);
    }
    PyObject* decoded = nullptr;
    TPyObjectPtr bytesObject;
    if (Utf8_) {
        decoded = PyUnicode_DecodeUTF8(bytes.data(), bytes.size(), "strict");
    } else {
        bytesObject.reset(CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size())));
        decoded = PyUnicode_FromEncodedObject(bytesObject.get(), Encoding_->c_str(), "strict");
    }
    if (!decoded) {
        if (!classes.KsonStringProxy) {
            ThrowPythonError();
        }
        PyErr_Clear();
        if (!bytesObject) {
            bytesObject.reset(CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size())));
        }
        Cursor_.Next();
        // The client's proxy class takes the bytes; "_bytes" is set as well.
        TPyObjectPtr proxy(CheckNew(PyObject_CallOneArg(classes.KsonStringProxy, bytesObject.get())));
        if (PyObject_SetAttrString(proxy.get(), "_bytes", bytesObject.get()) < 0) {
            ThrowPythonError();
        }
        return proxy;
    }
    TPyObjectPtr plain(decoded);
    Cursor_.Next();
    return wrap ? TPyObjectPtr(Wrap(classes.KsonUnicode, std::move(plain))) : std::move(plain);
}

TPyObjectPtr TPullObjectBuilder::ParseObject(bool hasAttributes)
{
    const auto& classes = TBuilderClasses::Get();
    bool wrap = hasAttributes || AlwaysCreateAttributes_;
    switch (Cursor_->GetType()) {
        case EKsonItemType::EndOfStream:
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        case EKsonItemType::BeginMap:
            Cursor_.Next();
            return ParseMap(EKsonItemType::EndMap, hasAttributes);
        case EKsonItemType::BeginAttributes: {
            Cursor_.Next();
            TPyObjectPtr attributes = ParseMap(EKsonItemType::EndAttributes, false);
            TPyObjectPtr value = ParseObject(/*hasAttributes*/ true);
            if (!value) {
                ThrowPythonError();
            }
            if (PyObject_SetAttr(value.get(), classes.AttributesName, attributes.get()) < 0) {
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
                return TPyObjectPtr(Wrap(classes.KsonEntity, TPyObjectPtr(Py_NewRef(Py_None))));
            }
            return TPyObjectPtr(Py_NewRef(Py_None));
        case EKsonItemType::BooleanValue: {
            TPyObjectPtr plain(PyBool_FromLong(Cursor_->UncheckedAsBoolean()));
            Cursor_.Next();
            return wrap ? TPyObjectPtr(Wrap(classes.KsonBoolean, std::move(plain))) : std::move(plain);
        }
        case EKsonItemType::Int64Value: {
            TPyObjectPtr plain(CheckNew(PyLong_FromLongLong(Cursor_->UncheckedAsInt64())));
            Cursor_.Next();
            return wrap ? TPyObjectPtr(Wrap(classes.KsonInt64, std::move(plain))) : std::move(plain);
        }
        case EKsonItemType::Uint64Value: {
            TPyObjectPtr plain(CheckNew(PyLong_FromUnsignedLongLong(Cursor_->UncheckedAsUint64())));
            Cursor_.Next();
            return TPyObjectPtr(Wrap(classes.KsonUint64, std::move(plain)));
        }
        case EKsonItemType::DoubleValue: {
            TPyObjectPtr plain(CheckNew(PyFloat_FromDouble(Cursor_->UncheckedAsDouble())));
            Cursor_.Next();
            return wrap ? TPyObjectPtr(Wrap(classes.KsonDouble, std::move(plain))) : std::move(plain);
        }
        case EKsonItemType::StringValue:
            return ParseString(wrap);
        default:
            ZR_ABORT();
    }
}

TPyObjectPtr TPullObjectBuilder::ParseMap(EKsonItemType end, bool hasAttributes)
{
    const auto& classes = TBuilderClasses::Get();
    TPyObjectPtr result;
    if ((hasAttributes || AlwaysCreateAttributes_) && end != EKsonItemType::EndAttributes) {
        result.reset(CheckNew(PyObject_Call(classes.KsonMap, EmptyTuple_.get(), nullptr)));
    } else {
        result.reset(CheckNew(PyDict_New()));
    }
    while (Cursor_->GetType() != end) {
        ZR_VERIFY(Cursor_->GetType() == EKsonItemType::StringValue);
        TPyObjectPtr key = StringCache_.GetPythonString(Cursor_->UncheckedAsString());
        Cursor_.Next();
        TPyObjectPtr value = ParseObject(false);
        if (!value) {
            ThrowPythonError();
        }
        if (PyDict_SetItem(result.get(), key.get(), value.get()) < 0) {
            ThrowPythonError();
        }
    }
    if (end != EKsonItemType::EndOfStream) {
        Cursor_.Next();
    }
    return result;
}

TPyObjectPtr TPullObjectBuilder::ParseList(bool hasAttributes)
{
    const auto& classes = TBuilderClasses::Get();
    TPyObjectPtr result;
    bool typed = hasAttributes || AlwaysCreateAttributes_;
    if (typed) {
        result.reset(CheckNew(PyObject_Call(classes.KsonList, EmptyTuple_.get(), nullptr)));
    } else {
        result.reset(CheckNew(PyList_New(0)));
    }
    while (Cursor_->GetType() != EKsonItemType::EndList) {
        TPyObjectPtr item = ParseObject(false);
        if (!item) {
            ThrowPythonError();
        }
        if (PyList_Append(result.get(), item.get()) < 0) {
            ThrowPythonError();
        }
    }
    Cursor_.Next();
    return result;
}

////////////////////////////////////////////////////////////////////////////////

TPyObjectPtr TPullObjectBuilder::ParseObjectLazy(bool hasAttributes)
{
    const auto& classes = TBuilderClasses::Get();
    switch (Cursor_->GetType()) {
        case EKsonItemType::BeginMap:
            Cursor_.Next();
            return ParseMapLazy(EKsonItemType::EndMap);
        case EKsonItemType::BeginAttributes: {
            Cursor_.Next();
            TPyObjectPtr attributes = ParseMapLazy(EKsonItemType::EndAttributes);
            TPyObjectPtr value = ParseObjectLazy(/*hasAttributes*/ true);
            if (!value) {
                ThrowPythonError();
            }
            if (PyObject_SetAttr(value.get(), classes.AttributesName, attributes.get()) < 0) {
                ThrowPythonError();
            }
            return value;
        }
        case EKsonItemType::BeginList:
            Cursor_.Next();
            return ParseList(hasAttributes);
        default:
            return ParseObject(hasAttributes);
    }
}

TPyObjectPtr TPullObjectBuilder::ParseMapLazy(EKsonItemType end)
{
    TPyObjectPtr result = CreateLazyMap(/*withAttributes*/ end != EKsonItemType::EndAttributes, AlwaysCreateAttributes_, Encoding_);
    TLazyDict* storage = GetLazyDict(result.get());
    // The raw values of the map are recorded one after another into one buffer, which
    // their entries then share; the entries are stored in input order at the end.
    struct TPendingEntry
    {
        TPyObjectPtr Key;
        std::optional<NKson::TKsonItem> Item;
        size_t Begin = 0;
        size_t End = 0;
    };
    std::vector<TPendingEntry> entries;
    TStringStream sink;
    while (Cursor_->GetType() != end) {
        ZR_VERIFY(Cursor_->GetType() == EKsonItemType::StringValue);
        TPendingEntry entry;
        entry.Key = StringCache_.GetPythonString(Cursor_->UncheckedAsString());
        size_t mark = sink.Str().size();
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
                Cursor_.SkipComplexValueAndFinishRecording();
                const TString& recorded = sink.Str();
                size_t equality = recorded.find('=', mark);
                ZR_VERIFY(equality != TString::npos);
                entry.Begin = equality + 1;
                entry.End = recorded.size();
                break;
            }
        }
        entries.push_back(std::move(entry));
    }
    auto raw = TSharedRef::FromString(std::move(sink.Str()));
    for (auto& entry : entries) {
        if (entry.Item) {
            storage->SetItem(std::move(entry.Key), TLazyDictValue{*entry.Item, nullptr});
        } else {
            storage->SetItem(std::move(entry.Key), TLazyDictValue{raw.Slice(entry.Begin, entry.End), nullptr});
        }
    }
    if (end != EKsonItemType::EndOfStream) {
        Cursor_.Next();
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
