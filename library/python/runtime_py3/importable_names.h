#pragma once

// The names of the modules each resource group stores as source, listed by the
// group's generated code (tools/py_embed/pyembed.py) so that the resource importer
// builds its set of importable names at start without a scan of every key in the
// store: every module ("resfs/file/py/<path>.py" gives the path with "." for "/"),
// each followed by "<prefix>.__init__" for the proper dotted prefixes of its name
// that no module before it in the group has. Groups enter the list as their static
// initialisers run, the order in which they register their resources. The names are
// static str objects (tools/py_embed/static_code.py), which the set holds as they are.

#include <Python.h>

#include <cstddef>

namespace NPyRuntime {
struct TImportableNames
{
    // names: count str objects.
    TImportableNames(PyObject* const* names, size_t count) noexcept;

    PyObject* const* const Names;
    const size_t Count;
    const TImportableNames* Next = nullptr;
};

// The first group's names; the rest follow by Next, in registration order.
const TImportableNames* FirstImportableNames() noexcept;
}
