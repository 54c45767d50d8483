// Built-in module library.python.fs.clonefile: copy-on-write cloning of one
// file. On Linux the clone is made with the FICLONE ioctl, which only file
// systems with shared extents support (btrfs, XFS with reflink, ...); elsewhere
// the call fails with the file system's "operation not supported" error and
// leaves no destination behind. Runs under the interpreter lock.
#include <library/python/capi/capi.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using NPyCapi::TPyRef;

// Closes the descriptor it holds, keeping errno intact.
class TFd
{
public:
    explicit TFd(int fd) noexcept
        : Fd_(fd)
    {
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd()
    {
        if (Fd_ >= 0) {
            const int saved = errno;
            ::close(Fd_);
            errno = saved;
        }
    }
    int Get() const noexcept
    {
        return Fd_;
    }

private:
    int Fd_;
};

// Text is encoded to UTF-8 strictly, bytes pass, anything else is refused.
PyObject* ToBytesPath(PyObject* path)
{
    if (PyBytes_Check(path)) {
        return Py_NewRef(path);
    }
    if (PyUnicode_Check(path)) {
        return PyUnicode_AsEncodedString(path, "utf-8", "strict");
    }
    TPyRef type(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(path))));
    if (type) {
        PyErr_Format(PyExc_TypeError, "not expecting type '%U'", type.Get());
    }
    return nullptr;
}

// Returns 0 or an errno value; on failure no destination is left behind.
int CloneFile(const char* src, const char* dst)
{
    TFd in(::open(src, O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) {
        return errno;
    }
    struct stat st;
    if (::fstat(in.Get(), &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return ENOTSUP;
    }
    TFd out(::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.Get() < 0) {
        return errno;
    }
    if (::ioctl(out.Get(), FICLONE, in.Get()) != 0) {
        int error = errno;
        if (error == EINVAL || error == ENOTTY) {
            // The file system has no notion of shared extents.
            error = ENOTSUP;
        }
        ::unlink(dst);
        return error;
    }
    // Ownership is kept where the caller may give it; the clone keeps the times.
    if (::fchown(out.Get(), st.st_uid, st.st_gid) != 0) {
        // not permitted: the clone stays the caller's
    }
    ::fchmod(out.Get(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.Get(), times);
    return 0;
}

PyObject* MacosCloneFile(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* kwlist[] = {"src", "dst", nullptr};
    PyObject* srcArg;
    PyObject* dstArg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:macos_clone_file", const_cast<char**>(kwlist), &srcArg, &dstArg)) {
        return nullptr;
    }
    TPyRef src(ToBytesPath(srcArg));
    if (!src) {
        return nullptr;
    }
    TPyRef dst(ToBytesPath(dstArg));
    if (!dst) {
        return nullptr;
    }
    const char* srcPath = PyBytes_AS_STRING(src.Get());
    const char* dstPath = PyBytes_AS_STRING(dst.Get());
    if (static_cast<Py_ssize_t>(strlen(srcPath)) != PyBytes_GET_SIZE(src.Get()) ||
        static_cast<Py_ssize_t>(strlen(dstPath)) != PyBytes_GET_SIZE(dst.Get())) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return nullptr;
    }
    const int error = CloneFile(srcPath, dstPath);
    if (error != 0) {
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_TRUE;
}

PyMethodDef Methods[] = {
    {"macos_clone_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(MacosCloneFile)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef ModuleDef = {
    PyModuleDef_HEAD_INIT,
    "library.python.fs.clonefile",
    nullptr,
    -1,
    Methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_clonefile()
{
    return PyModule_Create(&ModuleDef);
}
