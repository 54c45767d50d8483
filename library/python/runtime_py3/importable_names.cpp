/*
 * Links each constructed object into one global list, in construction order, without allocating.
 */
#include "importable_names.h"

namespace NPyRuntime {
namespace {
// Constant-initialised: the groups register during static initialisation.
const TImportableNames* First = nullptr;
TImportableNames* Last = nullptr;
}

TImportableNames::TImportableNames(PyObject* const* names, size_t count) noexcept
    : Names(names)
    , Count(count)
{
    // Last is null only for the first object, which becomes the head.
    if (Last) {
        Last->Next = this;
    } else {
        First = this;
    }
    Last = this;
}

const TImportableNames* FirstImportableNames() noexcept
{
    return First;
}
}
