#pragma once

// Python-to-Brisk typed converters: trees of converters, built once per schema object of
// the client's schema module, that check typed Python values (row objects, lists, dicts,
// None and the primitive types) and append them to a Brisk writer in the layout of the
// Brisk schema that the client derives from the same objects. Every converter carries
// the dotted path of its value for messages, as the reading converters do.
//
//   auto converter = CreateRowPythonToBriskConverter(rowSchema);   // once per table
//   converter(row, &writer);                                       // once per row
//
// Failures are TErrorExceptions (a Python failure underneath is the inner error and no
// longer pending); bytes written before a failure stay in the writer, so callers that
// must not leave half a row behind write into a buffer of their own first.

#include "converter_common.h"

#include <library/cpp/brisk/brisk.h>

#include <util/generic/string.h>

#include <functional>
#include <optional>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! Writes one value (borrowed, never null) or throws.
using TPythonToBriskConverter = std::function<void(PyObject*, NBrisk::TUncheckedBriskWriter*)>;

TPythonToBriskConverter CreatePythonToBriskConverter(TString description, Py::Object pySchema);

//! `PythonOptional`: the builder was reached through an OptionalSchema, so the value
//! may be None.
template <bool PythonOptional>
TPythonToBriskConverter CreatePythonToBriskConverterImpl(TString description, Py::Object pySchema);

template <bool PythonOptional>
TPythonToBriskConverter CreatePrimitivePythonToBriskConverter(TString description, Py::Object pySchema);

template <bool PythonOptional, class TConverter>
TPythonToBriskConverter MaybeWrapPythonToBriskConverter(const Py::Object& pySchema, TConverter converter);

////////////////////////////////////////////////////////////////////////////////

class TStructPythonToBriskConverter
{
public:
    TStructPythonToBriskConverter(TString description, const Py::Object& pySchema);

    void operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer);

private:
    TString Description_;
    std::vector<TPythonToBriskConverter> FieldConverters_;
    std::vector<TString> FieldNames_;
    // The names above as interned Python strings, index for index.
    std::vector<Py::Object> FieldNameObjects_;
};

class TListPythonToBriskConverter
{
public:
    TListPythonToBriskConverter(TString description, const Py::Object& pySchema);

    void operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer);

private:
    TString Description_;
    TPythonToBriskConverter ItemConverter_;
};

class TDictPythonToBriskConverter
{
public:
    TDictPythonToBriskConverter(TString description, const Py::Object& pySchema);

    void operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer);

private:
    TString Description_;
    TPythonToBriskConverter KeyConverter_;
    TPythonToBriskConverter ValueConverter_;
};

////////////////////////////////////////////////////////////////////////////////

template <NBrisk::EWireType WireType, EPythonType PythonType>
class TPrimitivePythonToBriskConverter
{
public:
    explicit TPrimitivePythonToBriskConverter(TString description)
        : Description_(std::move(description))
    { }

    void operator()(PyObject* value, NBrisk::TUncheckedBriskWriter* writer);

private:
    TString Description_;

    void Write(PyObject* value, NBrisk::TUncheckedBriskWriter* writer);
    void WriteInt(PyObject* value, NBrisk::TUncheckedBriskWriter* writer);
    template <class T>
    static T CheckAndGetLongLong(PyObject* value);
    void WriteBytes(PyObject* value, NBrisk::TUncheckedBriskWriter* writer);
};

////////////////////////////////////////////////////////////////////////////////

//! Writes one typed row: its columns, then its other columns when the class has them.
class TRowPythonToBriskConverter
{
public:
    explicit TRowPythonToBriskConverter(const Py::Object& rowSchema);

    void operator()(PyObject* row, NBrisk::TUncheckedBriskWriter* writer);

private:
    TString RowClassName_;
    TStructPythonToBriskConverter StructConverter_;
    std::optional<TString> OtherColumnsFieldName_;
};

TPythonToBriskConverter CreateRowPythonToBriskConverter(Py::Object rowSchema);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
