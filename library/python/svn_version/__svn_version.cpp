// Built-in module library.python.svn_version.__svn_version: the build facts
// for Python. Texts are decoded from UTF-8 strictly (future.utils'
// bytes_to_native_str); numbers are Python ints.
#include <library/python/capi/capi.h>
#include <library/python/svn_version/svnversion.h>

namespace {

using NPyCapi::TPyRef;

// Null until PyInit___svn_version has stored future.utils here; NativeText uses it without a
// check, so no text getter may run before that.
PyObject* Fu = nullptr;

// Returns a new reference, or null with a Python exception set. The text must be NUL-terminated,
// since PyBytes_FromString finds its length that way.
PyObject* NativeText(const char* text)
{
    TPyRef raw(PyBytes_FromString(text));
    if (!raw) {
        return nullptr;
    }
    return PyObject_CallMethod(Fu, "bytes_to_native_str", "O", raw.Get());
}

#define K_TEXT_GETTER(name, source) \
    PyObject* name(PyObject*, PyObject*) \
    { \
        return NativeText(source()); \
    }
// Failure is signalled by a null object, not by a number, so the -1 of GetProgramSvnRevision
// reaches Python as the plain int -1.
#define K_INT_GETTER(name, source) \
    PyObject* name(PyObject*, PyObject*) \
    { \
        return PyLong_FromLong(source()); \
    }

K_TEXT_GETTER(SvnVersion, GetProgramSvnVersion)
K_INT_GETTER(SvnRevision, GetProgramSvnRevision)
K_INT_GETTER(SvnLastRevision, GetTorvaneLastChangeNum)
K_TEXT_GETTER(CommitId, GetProgramCommitId)
K_TEXT_GETTER(Hash, GetProgramHash)
K_TEXT_GETTER(SvnBranch, GetBranch)
K_TEXT_GETTER(SvnTag, GetTag)
K_INT_GETTER(PatchNumber, GetTorvanePatchNumber)
K_TEXT_GETTER(Vcs, GetVCS)

#undef K_TEXT_GETTER
#undef K_INT_GETTER

PyMethodDef Methods[] = {
    {"svn_version", SvnVersion, METH_NOARGS, nullptr},
    {"svn_revision", SvnRevision, METH_NOARGS, nullptr},
    {"svn_last_revision", SvnLastRevision, METH_NOARGS, nullptr},
    {"commit_id", CommitId, METH_NOARGS, nullptr},
    {"hash", Hash, METH_NOARGS, nullptr},
    {"svn_branch", SvnBranch, METH_NOARGS, nullptr},
    {"svn_tag", SvnTag, METH_NOARGS, nullptr},
    {"patch_number", PatchNumber, METH_NOARGS, nullptr},
    {"vcs", Vcs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 tells Python that the module keeps its state in globals, here Fu, and so does not
// support separate copies in sub-interpreters.
PyModuleDef ModuleDef = {
    PyModuleDef_HEAD_INIT,
    "library.python.svn_version.__svn_version",
    nullptr,
    -1,
    Methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit___svn_version()
{
    TPyRef module(PyModule_Create(&ModuleDef));
    // When the module could not be created the import is skipped, so the first exception stays set
    // and one check covers both failures.
    TPyRef fu(module ? PyImport_ImportModule("future.utils") : nullptr);
    if (!fu || PyModule_AddObjectRef(module.Get(), "fu", fu.Get()) < 0) {
        return nullptr;
    }
    // Stored only after the last step that can fail, so a failed import leaves Fu as it was.
    Fu = fu.Release(); // the module keeps it alive too; this reference is never dropped
    return module.Release();
}
