#include "cache.h"

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

TPythonStringCache::TPythonStringCache(bool enable, std::optional<TString> encoding)
    : Enable_(enable)
    , Encoding_(std::move(encoding))
    , Utf8_(IsUtf8Encoding(Encoding_))
    , Cache_(Capacity)
{
    // Looked up once per process (absent stays absent).
    static PyObject** proxyClass = nullptr;
    PyObject* found = GetOrMakeUnderGil(proxyClass, [] {
        return FindKsonTypeClass("KsonStringProxy").release();
    });
    StringProxyClass_.reset(Py_XNewRef(found));
}

TPyObjectPtr TPythonStringCache::BuildResult(const TItem& item) const
{
    PyObject* result = Encoding_ ? item.Decoded.get() : item.Bytes.get();
    return TPyObjectPtr(Py_NewRef(result));
}

TPyObjectPtr TPythonStringCache::GetPythonString(TStringBuf bytes)
{
    size_t hash = Enable_ ? Cache_.Hash(bytes) : 0;
    if (Enable_) {
        if (auto* item = Cache_.Find(bytes, hash)) {
            return BuildResult(*item);
        }
    }
    uint64_t weight = bytes.size();
    TItem item;
    item.Bytes.reset(CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size())));
    weight += 16 + bytes.size();
    if (Encoding_) {
        PyObject* decoded = Utf8_
            ? PyUnicode_DecodeUTF8(bytes.data(), bytes.size(), "strict")
            : PyUnicode_FromEncodedObject(item.Bytes.get(), Encoding_->c_str(), "strict");
        if (decoded) {
            item.Decoded.reset(decoded);
            weight += 16 + PyUnicode_GET_LENGTH(decoded);
        } else {
            if (!StringProxyClass_) {
                ThrowPythonError();
            }
            PyErr_Clear();
            item.Decoded.reset(CheckNew(PyObject_CallOneArg(StringProxyClass_.get(), item.Bytes.get())));
            if (PyObject_SetAttrString(item.Decoded.get(), "_bytes", item.Bytes.get()) < 0) {
                ThrowPythonError();
            }
        }
    }
    if (Enable_) {
        TStringBuf key(PyBytes_AS_STRING(item.Bytes.get()), PyBytes_GET_SIZE(item.Bytes.get()));
        TItem copy{TPyObjectPtr(Py_NewRef(item.Bytes.get())), TPyObjectPtr(Py_XNewRef(item.Decoded.get()))};
        Cache_.Insert(key, hash, std::move(copy), weight);
    }
    return BuildResult(item);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
