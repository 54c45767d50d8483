/*
 * Turns byte strings into Python objects. GetPythonString returns a cached item if there is one;
 * otherwise it builds the bytes object and, when an encoding is set, its decoded form, and stores
 * both before returning a new reference to one of them.
 */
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
        return FindKsonTypeClass("KsonStringProxy").Release();
    });
    // The class may be missing, so the reference may be null; a decoding failure is then raised
    // instead of wrapped.
    StringProxyClass_.Reset(Py_XNewRef(found));
}

TPyRef TPythonStringCache::BuildResult(const TItem& item) const
{
    PyObject* result = Encoding_ ? item.Decoded.Get() : item.Bytes.Get();
    return TPyRef(Py_NewRef(result));
}

TPyRef TPythonStringCache::GetPythonString(TStringBuf bytes)
{
    size_t hash = Enable_ ? Cache_.Hash(bytes) : 0;
    if (Enable_) {
        if (auto* item = Cache_.Find(bytes, hash)) {
            return BuildResult(*item);
        }
    }
    // Estimates the memory held: 5 ASCII bytes with an encoding count 5 + 21 + 21 = 47.
    uint64_t weight = bytes.size();
    TItem item;
    item.Bytes.Reset(CheckNew(PyBytes_FromStringAndSize(bytes.data(), bytes.size())));
    weight += 16 + bytes.size();
    if (Encoding_) {
        PyObject* decoded = Utf8_
            ? PyUnicode_DecodeUTF8(bytes.data(), bytes.size(), "strict")
            : PyUnicode_FromEncodedObject(item.Bytes.Get(), Encoding_->c_str(), "strict");
        if (decoded) {
            item.Decoded.Reset(decoded);
            weight += 16 + PyUnicode_GET_LENGTH(decoded);
        } else {
            if (!StringProxyClass_) {
                ThrowPythonError();
            }
            // The proxy's constructor must not be called with an error still pending.
            PyErr_Clear();
            item.Decoded.Reset(CheckNew(PyObject_CallOneArg(StringProxyClass_.Get(), item.Bytes.Get())));
            if (PyObject_SetAttrString(item.Decoded.Get(), "_bytes", item.Bytes.Get()) < 0) {
                ThrowPythonError();
            }
        }
    }
    if (Enable_) {
        // The key views the buffer of the bytes object held by the entry, because the caller's
        // buffer may not outlive this call.
        TStringBuf key(PyBytes_AS_STRING(item.Bytes.Get()), PyBytes_GET_SIZE(item.Bytes.Get()));
        // The cache gets its own references, since item is still needed for the result.
        TItem copy{TPyRef(Py_NewRef(item.Bytes.Get())), TPyRef(Py_XNewRef(item.Decoded.Get()))};
        Cache_.Insert(key, hash, std::move(copy), weight);
    }
    return BuildResult(item);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
