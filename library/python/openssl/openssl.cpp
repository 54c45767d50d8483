// Built-in module "openssl": RSA and DSA private keys loaded from PEM files,
// signing a digest with them. Written against the OpenSSL 3.0 API: a key is
// one EVP_PKEY, its numbers are read as parameters and signatures are made by
// the provider's sign operation. Big numbers leave the module as decimal ASCII
// in bytes objects. Every call runs under the interpreter lock.
#include <library/python/capi/capi.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

namespace {

using NPyCapi::TPyRef;

// The deleters here are stateless types for std::unique_ptr, so each early return below gives its
// OpenSSL objects back with the matching free function. unique_ptr skips the deleter for a null
// pointer.
struct TBioFree
{
    void operator()(BIO* bio) const noexcept
    {
        BIO_free(bio);
    }
};
struct TPkeyFree
{
    void operator()(EVP_PKEY* key) const noexcept
    {
        EVP_PKEY_free(key);
    }
};
struct TPkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* ctx) const noexcept
    {
        EVP_PKEY_CTX_free(ctx);
    }
};
struct TBnFree
{
    void operator()(BIGNUM* bn) const noexcept
    {
        BN_free(bn);
    }
};
struct TDsaSigFree
{
    void operator()(DSA_SIG* sig) const noexcept
    {
        DSA_SIG_free(sig);
    }
};
// BN_bn2dec allocates its text with OpenSSL's allocator, so it has to go back through OPENSSL_free
// and not through free or delete.
struct TOpensslFree
{
    void operator()(char* p) const noexcept
    {
        OPENSSL_free(p);
    }
};

using TBio = std::unique_ptr<BIO, TBioFree>;
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;
using TPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, TPkeyCtxFree>;
using TBn = std::unique_ptr<BIGNUM, TBnFree>;
using TDsaSig = std::unique_ptr<DSA_SIG, TDsaSigFree>;
using TOpensslString = std::unique_ptr<char, TOpensslFree>;

// Set once by PyInit_openssl after the module is complete and holding its own reference; LoadKey
// finds os and sys through it.
PyObject* Module = nullptr;

// A pass-phrase callback that supplies none: an encrypted key fails to load.
int NullCb(char*, int, int, void*)
{
    return 0;
}

// Decimal text of a big number as bytes; nullptr with a Python error on failure.
PyObject* BnToDecimal(const BIGNUM* bn)
{
    TOpensslString text(BN_bn2dec(bn));
    if (!text) {
        return PyErr_NoMemory();
    }
    // Copies up to the terminating null, so the OpenSSL text can be freed on return. A public
    // exponent of 65537 comes out as b"65537".
    return PyBytes_FromString(text.get());
}

// Returns a new bytes object, or null with ValueError when the key has no parameter of that name.
PyObject* KeyParamToDecimal(const EVP_PKEY* key, const char* name)
{
    // Must start as null: EVP_PKEY_get_bn_param then allocates the number itself, and the caller
    // owns it. A non-null pointer would be taken as an existing number to fill.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw)) {
        PyErr_Format(PyExc_ValueError, "Cannot get key parameter %s", name);
        return nullptr;
    }
    TBn bn(raw);
    return BnToDecimal(bn.get());
}

// Truth of an interactive terminal test of sys.<name>; a missing stream is no terminal.
int IsTty(PyObject* sys, const char* name)
{
    TPyRef stream(PyObject_GetAttrString(sys, name));
    if (!stream) {
        return -1;
    }
    if (stream.Get() == Py_None) {
        return 0;
    }
    TPyRef result(PyObject_CallMethod(stream.Get(), "isatty", nullptr));
    // Three outcomes: 1 for a terminal, 0 for none, -1 with the Python exception set. Callers have
    // to test for the negative value before using it as a truth.
    return result ? PyObject_IsTrue(result.Get()) : -1;
}

// Loads a private key of the given kind ("RSA" or "DSA") from a PEM file.
// Returns nullptr with a Python error on failure.
EVP_PKEY* LoadKey(PyObject* path, PyObject* queryPasswd, const char* kind, const char* wrongKindMessage)
{
    PyObject* dict = PyModule_GetDict(Module);
    // PyDict_GetItemString gives borrowed references, so os and sys are not released here; the
    // module dictionary keeps them alive.
    PyObject* os = PyDict_GetItemString(dict, "os");
    PyObject* sys = PyDict_GetItemString(dict, "sys");
    if (!os || !sys) {
        PyErr_SetString(PyExc_RuntimeError, "openssl module is not initialised");
        return nullptr;
    }
    {
        TPyRef osPath(PyObject_GetAttrString(os, "path"));
        if (!osPath) {
            return nullptr;
        }
        TPyRef found(PyObject_CallMethod(osPath.Get(), "exists", "O", path));
        if (!found) {
            return nullptr;
        }
        const int truth = PyObject_IsTrue(found.Get());
        if (truth < 0) {
            return nullptr;
        }
        if (!truth) {
            // str() of a bytes path keeps the prefix and quotes, so the message reads like "Path
            // b'/tmp/k.pem' does not exist". If str() itself fails, its exception is the one
            // reported.
            TPyRef shown(PyObject_Str(path));
            if (shown) {
                PyErr_Format(PyExc_ValueError, "Path %U does not exist", shown.Get());
            }
            return nullptr;
        }
    }

    // A pass phrase may be asked for only when stdin and stdout are both terminals and
    // query_passwd is true. The argument's truth is not evaluated when a stream has already ruled
    // the prompt out.
    bool mayAsk = true;
    for (const char* stream : {"stdin", "stdout"}) {
        const int tty = IsTty(sys, stream);
        if (tty < 0) {
            return nullptr;
        }
        if (!tty) {
            mayAsk = false;
            break;
        }
    }
    if (mayAsk) {
        const int truth = PyObject_IsTrue(queryPasswd);
        if (truth < 0) {
            return nullptr;
        }
        mayAsk = truth;
    }

    // The pointer belongs to the path object and is valid while the caller holds that object
    // unchanged. NewKey has already limited the type to bytes or bytearray.
    const char* file = PyByteArray_Check(path) ? PyByteArray_AsString(path) : PyBytes_AsString(path);
    if (!file) {
        return nullptr;
    }
    TBio bio(BIO_new_file(file, "r"));
    if (!bio) {
        PyErr_SetString(PyExc_ValueError, "Cannot load file");
        return nullptr;
    }
    // A null callback selects OpenSSL's default one, which prompts on the terminal. NullCb takes
    // its place when no question may be asked, so a process without a terminal does not wait for
    // input.
    TPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, mayAsk ? nullptr : NullCb, nullptr));
    if (!key) {
        PyErr_SetString(PyExc_ValueError, "Cannot read key");
        return nullptr;
    }
    // The PEM reader accepts a private key of other kinds too, so a DSA file given to
    // PrivateRsaKey gets this far and is turned down here. The smart pointer frees the key on that
    // path.
    if (!EVP_PKEY_is_a(key.get(), kind)) {
        PyErr_SetString(PyExc_ValueError, wrongKindMessage);
        return nullptr;
    }
    // Ownership passes to the caller, which has to free the key or store it in an object that
    // does.
    return key.release();
}

// Runs the provider's sign operation over `digest`; an empty result when OpenSSL refuses.
bool SignDigest(EVP_PKEY* key, const Py_buffer& digest, bool rsaSha1, std::string& signature)
{
    TPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // OpenSSL reports failure here as zero or a negative number, so the tests are for "<= 0" and
    // not for plain falsehood.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) {
        return false;
    }
    // Naming SHA-1 makes the provider wrap the digest in a DigestInfo and refuse input that is not
    // 20 bytes long. Both settings belong to RSA, so the DSA path skips them.
    if (rsaSha1 && (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0)) {
        return false;
    }
    const auto* data = static_cast<const unsigned char*>(digest.buf);
    size_t length = 0;
    // With a null output the call signs nothing and only reports the largest size the signature
    // can take.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, data, digest.len) <= 0) {
        return false;
    }
    signature.assign(length, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data, digest.len) <= 0) {
        return false;
    }
    // A DER-encoded DSA signature varies in length. With a 256-bit q the buffer is 72 bytes, but r
    // and s without leading zero bytes give 70, and the tail must go. An RSA signature fills its
    // buffer, 256 bytes for a 2048-bit key.
    if (!rsaSha1) {
        signature.resize(length);
    }
    return true;
}

// Instance layout shared by both key types. Key is owned by the object from NewKey until
// DeallocKey and is not replaced in between, so methods can use it without a null test.
struct TKeyObject
{
    PyObject_HEAD
        EVP_PKEY* Key;
};

// Common constructor of both types; kind and wrongKindMessage are the only differences. The key is
// loaded before the object is allocated, so no Python object ever exists with a failed load behind
// it.
PyObject* NewKey(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* kind, const char* wrongKindMessage)
{
    static const char* kwlist[] = {"path", "query_passwd", nullptr};
    PyObject* path;
    PyObject* queryPasswd = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O", const_cast<char**>(kwlist), &path, &queryPasswd)) {
        return nullptr;
    }
    if (!PyBytes_Check(path) && !PyByteArray_Check(path)) {
        PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(path)->tp_name);
        return nullptr;
    }
    EVP_PKEY* key = LoadKey(path, queryPasswd, kind, wrongKindMessage);
    if (!key) {
        return nullptr;
    }
    auto* self = reinterpret_cast<TKeyObject*>(type->tp_alloc(type, 0));
    if (!self) {
        // No object has taken the key over yet, so it must be freed here.
        EVP_PKEY_free(key);
        return nullptr;
    }
    self->Key = key;
    return reinterpret_cast<PyObject*>(self);
}

void DeallocKey(PyObject* obj)
{
    auto* self = reinterpret_cast<TKeyObject*>(obj);
    if (self->Key) {
        EVP_PKEY_free(self->Key);
        self->Key = nullptr;
    }
    // The type is read before the memory is freed. Instances of heap types hold a reference to
    // their type, which is given back last because tp_free is reached through it.
    PyTypeObject* type = Py_TYPE(obj);
    type->tp_free(obj);
    Py_DECREF(type);
}

// object.__reduce_ex__ defers to an overridden __reduce__, so pickling or copying a key ends in
// this TypeError.
PyObject* Reduce(PyObject*, PyObject*)
{
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

PyObject* NewRsaKey(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return NewKey(type, args, kwargs, "RSA", "Cannot get rsa data from key file");
}

PyObject* NewDsaKey(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return NewKey(type, args, kwargs, "DSA", "Cannot get dsa data from key file");
}

EVP_PKEY* KeyOf(PyObject* self)
{
    return reinterpret_cast<TKeyObject*>(self)->Key;
}

PyObject* RsaGetE(PyObject* self, PyObject*)
{
    return KeyParamToDecimal(KeyOf(self), OSSL_PKEY_PARAM_RSA_E);
}

PyObject* RsaGetN(PyObject* self, PyObject*)
{
    return KeyParamToDecimal(KeyOf(self), OSSL_PKEY_PARAM_RSA_N);
}

PyObject* DsaGetP(PyObject* self, PyObject*)
{
    return KeyParamToDecimal(KeyOf(self), OSSL_PKEY_PARAM_FFC_P);
}

PyObject* DsaGetQ(PyObject* self, PyObject*)
{
    return KeyParamToDecimal(KeyOf(self), OSSL_PKEY_PARAM_FFC_Q);
}

PyObject* DsaGetG(PyObject* self, PyObject*)
{
    return KeyParamToDecimal(KeyOf(self), OSSL_PKEY_PARAM_FFC_G);
}

PyObject* DsaGetY(PyObject* self, PyObject*)
{
    // The public value y = g^x mod p is stored under the generic public-key name, unlike p, q and
    // g, which are group parameters.
    return KeyParamToDecimal(KeyOf(self), OSSL_PKEY_PARAM_PUB_KEY);
}

// The buffer of a bytes or bytearray argument; TypeError for anything else.
bool GetDigest(PyObject* arg, Py_buffer* view)
{
    if (!PyBytes_Check(arg) && !PyByteArray_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(arg)->tp_name);
        return false;
    }
    // On success the caller owes one PyBuffer_Release; on false nothing is held and an exception
    // is set. While the view is held, a bytearray cannot be resized.
    return PyObject_GetBuffer(arg, view, PyBUF_SIMPLE) == 0;
}

// PKCS #1 v1.5 signature over the DER DigestInfo of a SHA-1 digest, modulus-sized.
PyObject* RsaSign(PyObject* self, PyObject* arg)
{
    Py_buffer digest;
    if (!GetDigest(arg, &digest)) {
        return nullptr;
    }
    std::string signature;
    const bool ok = SignDigest(KeyOf(self), digest, true, signature);
    PyBuffer_Release(&digest);
    if (!ok) {
        // A refusal by OpenSSL, such as a digest of the wrong length, gives None; exceptions are
        // kept for bad arguments and Python failures.
        Py_RETURN_NONE;
    }
    return PyBytes_FromStringAndSize(signature.data(), signature.size());
}

// (r, s) as decimal bytes; the digest is signed as given.
PyObject* DsaSign(PyObject* self, PyObject* arg)
{
    Py_buffer digest;
    if (!GetDigest(arg, &digest)) {
        return nullptr;
    }
    std::string der;
    const bool ok = SignDigest(KeyOf(self), digest, false, der);
    PyBuffer_Release(&digest);
    if (!ok) {
        Py_RETURN_NONE;
    }
    // d2i_DSA_SIG advances the pointer it is given, so it works on this separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    TDsaSig sig(d2i_DSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) {
        Py_RETURN_NONE;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from sig and must not be freed; sig has to outlive both conversions.
    DSA_SIG_get0(sig.get(), &r, &s);
    TPyRef rText(BnToDecimal(r));
    // s is converted only if r was, so no Python call runs with an error pending, and the one test
    // below covers both.
    TPyRef sText(rText ? BnToDecimal(s) : nullptr);
    if (!sText) {
        return nullptr;
    }
    return PyTuple_Pack(2, rText.Get(), sText.Get());
}

PyMethodDef RsaMethods[] = {
    {"get_e", RsaGetE, METH_NOARGS, nullptr},
    {"get_n", RsaGetN, METH_NOARGS, nullptr},
    {"sign", RsaSign, METH_O, nullptr},
    {"__reduce__", Reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef DsaMethods[] = {
    {"get_p", DsaGetP, METH_NOARGS, nullptr},
    {"get_q", DsaGetQ, METH_NOARGS, nullptr},
    {"get_g", DsaGetG, METH_NOARGS, nullptr},
    {"get_y", DsaGetY, METH_NOARGS, nullptr},
    {"sign", DsaSign, METH_O, nullptr},
    {"__reduce__", Reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot RsaSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(DeallocKey)},
    {Py_tp_methods, RsaMethods},
    {Py_tp_new, reinterpret_cast<void*>(NewRsaKey)},
    {0, nullptr},
};

PyType_Slot DsaSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(DeallocKey)},
    {Py_tp_methods, DsaMethods},
    {Py_tp_new, reinterpret_cast<void*>(NewDsaKey)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the types cannot be subclassed from Python.
PyType_Spec RsaSpec = {"openssl.PrivateRsaKey", sizeof(TKeyObject), 0, Py_TPFLAGS_DEFAULT, RsaSlots};
PyType_Spec DsaSpec = {"openssl.PrivateDsaKey", sizeof(TKeyObject), 0, Py_TPFLAGS_DEFAULT, DsaSlots};

// The size -1 says that the module keeps its state in globals, here Module. The method table is
// null because the types are added by InitModule.
PyModuleDef ModuleDef = {
    PyModuleDef_HEAD_INIT,
    "openssl",
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int InitModule(PyObject* module)
{
    for (const char* name : {"os", "sys", "logging"}) {
        TPyRef imported(PyImport_ImportModule(name));
        // PyModule_AddObjectRef takes a reference of its own, so the local one is dropped on
        // success and failure alike.
        if (!imported || PyModule_AddObjectRef(module, name, imported.Get()) < 0) {
            return -1;
        }
    }
    for (PyType_Spec* spec : {&RsaSpec, &DsaSpec}) {
        TPyRef type(PyType_FromModuleAndSpec(module, spec, nullptr));
        // sizeof counts the terminating null, so 9 - 1 = 8 characters are skipped and
        // "openssl.PrivateRsaKey" becomes "PrivateRsaKey".
        const char* shortName = spec->name + sizeof("openssl.") - 1;
        if (!type || PyModule_AddObjectRef(module, shortName, type.Get()) < 0) {
            return -1;
        }
    }
    return 0;
}

} // namespace

PyMODINIT_FUNC PyInit_openssl()
{
    TPyRef module(PyModule_Create(&ModuleDef));
    if (!module || InitModule(module.Get()) < 0) {
        return nullptr;
    }
    // The module is kept for the life of the process: LoadKey reads its globals.
    Module = Py_NewRef(module.Get());
    // Two references exist by now: one stays in Module, the other goes to the importer.
    return module.Release();
}
