#pragma once

// Brisk-to-Python typed converters: trees of converters, built once per schema object
// of the client's schema module, that read Brisk values into new Python objects shaped
// by the row class (dataclass instances, lists, dicts, None and the primitive types).
// A tree mirrors the schema: composites hold their children by value, and each
// converter reads exactly the bytes of its value. Every converter carries the dotted
// path of its value (the row class's qualified name, then ".field", ".<optional-element>",
// ".<list-element>", ".<key>", ".<value>"), used in messages only.
//
//   auto converter = CreateRowBriskToPythonConverter(rowSchema);   // once per table
//   TBriskRowContext context;
//   auto row = converter(&parser, &context);                       // once per row
//
// Failures of the data are TErrorExceptions (the Python failure underneath, if any, is
// the inner error and no longer pending); PyCXX exceptions stand for Python errors that
// are already raised. Everything runs under the interpreter lock.

#include "converter_common.h"

#include <library/cpp/brisk/brisk.h>

#include <util/generic/string.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! Reads one value; returns a new reference, never null.
using TBriskToPythonConverter = std::function<TPyRef(NBrisk::TUncheckedBriskParser*)>;

TBriskToPythonConverter CreateBriskToPythonConverter(TString description, Py::Object pySchema);

TBriskToPythonConverter CreateStructBriskToPythonConverter(TString description, Py::Object pySchema, bool forceOptional);
TBriskToPythonConverter CreateListBriskToPythonConverter(TString description, Py::Object pySchema, bool forceOptional);
TBriskToPythonConverter CreateDictBriskToPythonConverter(TString description, Py::Object pySchema, bool forceOptional);
TBriskToPythonConverter CreatePrimitiveBriskToPythonConverter(TString description, Py::Object pySchema, bool forceOptional);

////////////////////////////////////////////////////////////////////////////////

//! Reads the variant8 tag of an optional value: None for 0, the value for 1.
template <class TConverter>
class TOptionalBriskToPythonConverter
{
public:
    explicit TOptionalBriskToPythonConverter(TConverter converter)
        : Converter_(std::move(converter))
    { }

    TPyRef operator()(NBrisk::TUncheckedBriskParser* parser);

private:
    TConverter Converter_;
};

template <class TConverter>
TBriskToPythonConverter CreateOptionalBriskToPythonConverter(TConverter converter)
{
    return TOptionalBriskToPythonConverter<TConverter>(std::move(converter));
}

//! The converter, behind an optional reader when `forceOptional` or when the value is
//! optional in the table schema.
template <class TConverter>
TBriskToPythonConverter MaybeWrapBriskToPythonConverter(const Py::Object& pySchema, TConverter converter, bool forceOptional);

////////////////////////////////////////////////////////////////////////////////

class TStructBriskToPythonConverter
{
public:
    TStructBriskToPythonConverter(TString description, const Py::Object& pySchema);

    TPyRef operator()(NBrisk::TUncheckedBriskParser* parser);

private:
    TString Description_;
    std::vector<TBriskToPythonConverter> FieldConverters_;
    std::vector<TString> FieldNames_;
    Py::Object PyType_;
    std::vector<TString> MissingFieldNames_;
    // The names above as interned Python strings, index for index.
    std::vector<Py::Object> FieldNameObjects_;
    std::vector<Py::Object> MissingFieldNameObjects_;
};

class TListBriskToPythonConverter
{
public:
    TListBriskToPythonConverter(TString description, const Py::Object& pySchema);

    TPyRef operator()(NBrisk::TUncheckedBriskParser* parser);

private:
    TString Description_;
    TBriskToPythonConverter ItemConverter_;
};

class TDictBriskToPythonConverter
{
public:
    TDictBriskToPythonConverter(TString description, const Py::Object& pySchema);

    TPyRef operator()(NBrisk::TUncheckedBriskParser* parser);

private:
    TString Description_;
    TBriskToPythonConverter KeyConverter_;
    TBriskToPythonConverter ValueConverter_;
};

////////////////////////////////////////////////////////////////////////////////

//! A primitive leaf: one wire type read into one Python type.
template <NBrisk::EWireType WireType, EPythonType PythonType>
class TPrimitiveBriskToPythonConverter
{
public:
    explicit TPrimitiveBriskToPythonConverter(TString description)
        : Description_(std::move(description))
    { }

    TPyRef operator()(NBrisk::TUncheckedBriskParser* parser);

private:
    TString Description_;

    PyObject* DoConvert(NBrisk::TUncheckedBriskParser* parser);
    PyObject* ParseInt(NBrisk::TUncheckedBriskParser* parser);
};

template <NBrisk::EWireType WireType, EPythonType PythonType>
TBriskToPythonConverter CreatePrimitiveBriskToPythonConverterImpl(TString description, Py::Object pySchema, bool forceOptional);

////////////////////////////////////////////////////////////////////////////////

//! What the reader knows of the row it returned last.
struct TBriskRowContext
{
    int32_t TableIndex = 0;
    bool KeySwitch = false;
    //! -1 until the first row.
    int64_t RowIndex = -1;
    int64_t RangeIndex = 0;
};

//! Reads one row of a table into a new object of its row class.
using TRowBriskToPythonConverter = std::function<TPyRef(NBrisk::TUncheckedBriskParser*, TBriskRowContext*)>;

TRowBriskToPythonConverter CreateRowBriskToPythonConverter(Py::Object rowSchema);

//! Reads the kson32 value of a row's other columns into a BriskOtherColumns object.
class TOtherColumnsBriskToPythonConverter
{
public:
    explicit TOtherColumnsBriskToPythonConverter(TString description);

    TPyRef operator()(NBrisk::TUncheckedBriskParser* parser);

private:
    Py::Callable OtherColumnsClass_;
    //! Reused for every row.
    Py::Tuple ArgsTuple_;
    TString Description_;
};

class TRowBriskToPythonConverterImpl
{
public:
    explicit TRowBriskToPythonConverterImpl(const Py::Object& rowSchema);

    TPyRef operator()(NBrisk::TUncheckedBriskParser* parser, TBriskRowContext* context);

private:
    TString RowClassName_;
    TStructBriskToPythonConverter StructConverter_;
    bool HasKeySwitch_ = false;
    bool HasRowIndex_ = false;
    bool HasRangeIndex_ = false;
    TString OtherColumnsFieldName_;
    std::optional<TOtherColumnsBriskToPythonConverter> OtherColumnsConverter_;

    void DoParseSystemColumns(NBrisk::TUncheckedBriskParser* parser, TBriskRowContext* context, PyObject* row);
    static std::optional<int64_t> ParseOptionalInt64(NBrisk::TUncheckedBriskParser* parser);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
