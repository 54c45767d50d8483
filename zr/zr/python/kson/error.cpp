/*
 * Turns native failures into Python KsonError exceptions and renders the path of the value being
 * converted. Path parts are kept as a stack; on a failure BuildPath joins them and CreateKsonError
 * stores the text and the row index as attributes of the error. Framework errors are first written
 * out as a KSON list and read back as Python objects.
 */
#include "error.h"
#include "serialize.h"

#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/tree_builder.h>

#include <util/generic/strbuf.h>

#include <string>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

void TContext::Pop()
{
    ZR_ASSERT(!Path.empty());
    Path.pop_back();
}

TString TContext::BuildPath() const
{
    TString result;
    bool endedWithDelimiter = false;
    for (const auto& part : Path) {
        // The part after an attribute mark gets no slash of its own: index 0, the mark and key "x"
        // give "/0/@x". Two marks in a row break the rule that a key or index follows a mark, and
        // abort.
        if (part.InAttributes) {
            ZR_VERIFY(!endedWithDelimiter);
            result += "/@";
            endedWithDelimiter = true;
            continue;
        }
        if (!endedWithDelimiter) {
            result += "/";
        }
        if (!part.Key.empty()) {
            result += part.Key;
        }
        if (part.Index != -1) {
            result += std::to_string(part.Index);
        }
        endedWithDelimiter = false;
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

namespace NPython {

namespace {

// Kept for the thread's life: the reference is never dropped.
thread_local PyObject* KsonErrorClass = nullptr;

PyObject* GetKsonErrorClass()
{
    // The cache is filled on first use in each thread. If the import or the lookup throws, it
    // stays null and the next call tries again. Callers get a borrowed reference.
    if (!KsonErrorClass) {
        TPyRef module(CheckNew(PyImport_ImportModule("zr.kson.common")));
        KsonErrorClass = CheckNew(PyObject_GetAttrString(module.Get(), "KsonError"));
    }
    return KsonErrorClass;
}

} // namespace

Py::Exception CreateKsonError(const TString& message, const TError& error)
{
    return CreateKsonError(message, ConvertErrorsToPython({error}));
}

Py::Exception CreateKsonError(const TString& message, const TContext* context)
{
    PyObject* errorClass = GetKsonErrorClass();
    Py::Dict attributes;
    if (context) {
        if (context->RowIndex) {
            attributes.setItem("row_index", Py::Long(static_cast<unsigned long long>(*context->RowIndex)));
        }
        TString path = context->BuildPath();
        if (!path.empty()) {
            attributes.setItem("row_key_path", Py::ConvertToPythonString(path));
        }
    }
    Py::Dict kwargs;
    kwargs.setItem("message", Py::ConvertToPythonString(message));
    kwargs.setItem("code", Py::Long(1));
    kwargs.setItem("attributes", attributes);
    TPyRef args(CheckNew(PyTuple_New(0)));
    TPyRef instance(CheckNew(PyObject_Call(errorClass, args.Get(), kwargs.ptr())));
    // The exception becomes pending here, before the caller throws the returned object, which
    // itself carries no details.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.Get())), instance.Get());
    return Py::Exception();
}

Py::Object ConvertErrorsToPython(const std::vector<TError>& errors)
{
    auto builder = NKTree::CreateBuilderFromFactory(NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
    builder->BeginTree();
    builder->OnBeginList();
    for (const auto& error : errors) {
        builder->OnListItem();
        Serialize(error, builder.get(), nullptr, 0);
    }
    builder->OnEndList();
    auto root = builder->EndTree();
    Py::Object result;
    NKTree::Deserialize(result, root, std::nullopt);
    return result;
}

} // namespace NPython

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
