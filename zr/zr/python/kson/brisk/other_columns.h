#pragma once

// kson_lib.BriskOtherColumns: the other columns of a typed row, kept as the raw KSON map
// they were read as until Python code first looks into them, then as a lazy map (whose
// values are parsed when read). An object never looked into hands its bytes back
// unchanged. States: unparsed (bytes held), materialised (a mapping held), empty.

#include <zr/zr/python/common/helpers.h>


#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <optional>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

class TBriskOtherColumns
    : public Py::PythonClass<TBriskOtherColumns>
{
public:
    TBriskOtherColumns(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskOtherColumns() override;

    static void InitType();

    //! The held bytes while unparsed, else a fresh binary serialisation of the mapping;
    //! valid until the next call. RuntimeError in the empty state.
    TStringBuf GetKsonString();
    TStringBuf GetUnparsedBytes() const;
    void MaybeMaterializeMap();

    PyCxx_ssize_t mapping_length() override;
    Py::Object mapping_subscript(const Py::Object& key) override;
    int mapping_ass_subscript(const Py::Object& key, const Py::Object& value) override;
    int sequence_contains(const Py::Object& key) override;
    Py::Object repr() override;

    Py::Object Deepcopy(const Py::Tuple& args);
    PYCXX_VARARGS_METHOD_DECL(TBriskOtherColumns, Deepcopy)

private:
    std::optional<Py::Object> UnparsedBytesObj_;
    std::optional<Py::Object> Map_;
    TString KsonString_;
};

//! True for an object of exactly the type BriskOtherColumns.
bool IsBriskOtherColumns(PyObject* object);

//! The KSON bytes of such an object (see GetKsonString).
TStringBuf GetBriskOtherColumnsKsonString(PyObject* object);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
