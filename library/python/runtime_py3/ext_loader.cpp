#include "ext_loader.h"

#include <library/cpp/resource/resource.h>
#include <util/generic/string.h>
#include <util/generic/strbuf.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

// The programs register the native schema files' descriptors when the Python
// protobuf module first loads, not before main: a start that does not use
// protobuf skips that work (library/cpp/protobuf/registration/descriptors.h, which
// defines the function where the program holds schemas).
extern "C" {
extern const char KProtoDeferDescriptors = 1;
void KProtoAddDeferredDescriptors() __attribute__((weak));

// The programs link a copy of protobuf's static library whose built-in schema files
// (descriptor.proto, the well-known types) keep their registering initialisers in this
// section instead of running them before main (tools/protoc_plugin/defer_static_library.py).
using TDeferredInit = void (*)();
extern const TDeferredInit __start_k_protobuf_deferred_init[] __attribute__((weak));
extern const TDeferredInit __stop_k_protobuf_deferred_init[] __attribute__((weak));
}

namespace {
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A memory file whose /proc/self/fd path names no object that is already
// loaded (the dynamic loader recognises objects by that path first, so a
// reused descriptor number must not meet an earlier module's path).
int UniqueDescriptor(int fd, std::string* path)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        *path = "/proc/self/fd/" + std::to_string(fd);
        void* loaded = dlopen(path->c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!loaded) {
            return fd;
        }
        dlclose(loaded);
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
        close(fd);
        if (moved < 0) {
            return -1;
        }
        fd = moved;
    }
    close(fd);
    return -1;
}

using TInitFunc = PyObject* (*)();

// The Python protobuf module's descriptor pool builds on protobuf's generated pool:
// a schema file the program holds natively must be in that pool before the module
// loads, or the module would build descriptors of its own for it.
bool SeesGeneratedDescriptors(const char* fullName)
{
    return std::strcmp(fullName, "google.protobuf.pyext._message") == 0;
}

// Registers protobuf's own files, then the program's: the order of their initialisers.
void AddDeferredDescriptors()
{
    for (const TDeferredInit* init = __start_k_protobuf_deferred_init; init != __stop_k_protobuf_deferred_init; ++init) {
        (*init)();
    }
    if (KProtoAddDeferredDescriptors) {
        KProtoAddDeferredDescriptors();
    }
}

// The pieces of a value stored as one zstd frame of raw blocks (the packer's form of
// the values read whole, such as shared objects): views of the stored bytes, written
// out with no decoding and no copy in between. False for a blob of any other form.
bool RawFramePieces(TStringBuf blob, std::vector<TStringBuf>* pieces)
{
    auto le = [](TStringBuf bytes, size_t n) {
        uint64_t value = 0;
        for (size_t i = 0; i < n; ++i) {
            value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        }
        return value;
    };
    // The decoded length, the magic, a single-segment header with an 8-byte content size.
    if (blob.size() < 8 + 4 + 1 + 8) {
        return false;
    }
    const uint64_t length = le(blob, 8);
    if (le(blob.substr(8), 4) != 0xFD2FB528u || static_cast<unsigned char>(blob[12]) != 0xE0 ||
        le(blob.substr(13), 8) != length) {
        return false;
    }
    blob = blob.substr(21);
    uint64_t total = 0;
    for (bool last = false; !last;) {
        if (blob.size() < 3) {
            return false;
        }
        const uint64_t header = le(blob, 3);
        const uint64_t size = header >> 3;
        last = header & 1;
        if (((header >> 1) & 3) != 0 || blob.size() - 3 < size) { // raw blocks only
            return false;
        }
        pieces->push_back(blob.substr(3, size));
        total += size;
        blob = blob.substr(3 + size);
    }
    return blob.empty() && total == length;
}

// Loads the shared object stored under resourceKey and finds its init function, or
// sets ImportError and returns null.
TInitFunc LoadInitFunction(const char* fullName, const char* resourceKey, const char* initName)
{
    TStringBuf blob;
    if (!NResource::FindBlob(TStringBuf(resourceKey), &blob)) {
        PyErr_Format(PyExc_ImportError, "no stored shared object for module %s", fullName);
        return nullptr;
    }
    std::vector<TStringBuf> pieces;
    TString data;
    if (!RawFramePieces(blob, &pieces)) {
        try {
            data = NResource::Decompress(blob);
        } catch (const std::exception& e) {
            PyErr_Format(PyExc_ImportError, "cannot read the shared object of module %s: %s", fullName, e.what());
            return nullptr;
        }
        pieces.assign(1, TStringBuf(data));
    }

    const char* dot = std::strrchr(fullName, '.');
    const char* shortName = dot ? dot + 1 : fullName;

    int fd = memfd_create(shortName, MFD_CLOEXEC);
    if (fd < 0) {
        PyErr_Format(PyExc_ImportError, "memfd_create for module %s failed: %s", fullName, std::strerror(errno));
        return nullptr;
    }
    for (const TStringBuf piece : pieces) {
        if (!WriteAll(fd, piece.data(), piece.size())) {
            int err = errno;
            close(fd);
            PyErr_Format(PyExc_ImportError, "cannot write the shared object of module %s: %s", fullName, std::strerror(err));
            return nullptr;
        }
    }
    std::string path;
    fd = UniqueDescriptor(fd, &path);
    if (fd < 0) {
        PyErr_Format(PyExc_ImportError, "no descriptor for the shared object of module %s", fullName);
        return nullptr;
    }
    // The descriptor stays open for the life of the process, so that its
    // number, and with it the path of the loaded object, stays unique.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        PyErr_Format(PyExc_ImportError, "cannot load module %s: %s", fullName, err ? err : "unknown error");
        close(fd);
        return nullptr;
    }
    const std::string initSymbol = initName ? std::string(initName) : std::string("PyInit_") + shortName;
    auto init = reinterpret_cast<TInitFunc>(dlsym(handle, initSymbol.c_str()));
    if (!init) {
        PyErr_Format(PyExc_ImportError, "dynamic module %s does not define module export function (%s)",
            fullName, initSymbol.c_str());
        return nullptr;
    }
    return init;
}
}

namespace NPyRuntime {
PyObject* LoadEmbeddedExtension(const char* fullName, const char* resourceKey, const char* initName)
{
    // Each shared object is loaded once: an import that runs the init function again
    // (the module was taken out of sys.modules) gets it from the same copy, as a
    // dynamic module's does, not from a second copy with state of its own.
    static auto* loaded = new std::unordered_map<std::string, TInitFunc>();
    TInitFunc& init = (*loaded)[resourceKey];
    if (!init) {
        if (SeesGeneratedDescriptors(fullName)) {
            AddDeferredDescriptors();
        }
        init = LoadInitFunction(fullName, resourceKey, initName);
        if (!init) {
            loaded->erase(resourceKey);
            return nullptr;
        }
    }

    const char* oldContext = _Py_PackageContext;
    _Py_PackageContext = fullName;
    PyObject* module = init();
    _Py_PackageContext = oldContext;
    if (!module && !PyErr_Occurred()) {
        PyErr_Format(PyExc_SystemError, "initialization of %s failed without raising an exception", fullName);
    }
    return module;
}
}
