#pragma once

// Typed reading of Brisk rows: load_brisk_structured(stream, py_schemas, brisk_schemas)
// returns a BriskStructuredIterator that yields one object of the table's row class per
// row of a stream of one or several tables. Each row is its two-byte table index, then
// the row as the table's row converter reads it. The iterator also tells the table
// index, key switch, row index and range index of the row it returned last, and
// with_context() iterates over (row, iterator) pairs.
//
// A step that fails leaves the iterator failed: the stream stands in the middle of a
// row, so later steps refuse to go on instead of reading from there.

#include "converter_brisk_to_python.h"

#include <zr/zr/python/common/helpers.h>

#include <library/cpp/brisk/brisk.h>

#include <util/stream/buffered.h>
#include <util/stream/input.h>

#include <memory>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

class TBriskStructuredIterator
    : public Py::PythonClass<TBriskStructuredIterator>
{
public:
    TBriskStructuredIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskStructuredIterator() override;

    Py::Object iter() override;
    PyObject* iternext() override;

    //! Binds a new iterator to its stream and tables; builds one row converter per
    //! row schema. Nothing is read before the first step.
    void Initialize(std::unique_ptr<IInputStream> inputStream, const Py::List& pySchemas, std::vector<NBrisk::TBriskSchemaPtr> briskSchemas);

    Py::Object GetTableIndex();
    Py::Object GetKeySwitch();
    Py::Object GetRowIndex();
    Py::Object GetRangeIndex();
    Py::Object WithContext();

    PYCXX_NOARGS_METHOD_DECL(TBriskStructuredIterator, GetTableIndex)
    PYCXX_NOARGS_METHOD_DECL(TBriskStructuredIterator, GetKeySwitch)
    PYCXX_NOARGS_METHOD_DECL(TBriskStructuredIterator, GetRowIndex)
    PYCXX_NOARGS_METHOD_DECL(TBriskStructuredIterator, GetRangeIndex)
    PYCXX_NOARGS_METHOD_DECL(TBriskStructuredIterator, WithContext)

    //! Readies this type and BriskStructuredIteratorWithContext.
    static void InitType();

private:
    std::unique_ptr<IInputStream> InputStream_;
    std::unique_ptr<TBufferedInput> BufferedInput_;
    std::unique_ptr<NBrisk::TUncheckedBriskParser> Parser_;
    std::vector<TRowBriskToPythonConverter> Converters_;
    TBriskRowContext RowContext_;
    bool Failed_ = false;

    //! The step's row (a new reference), or null with StopIteration set; failures throw.
    PyObject* DoNext();
};

//! Walks a BriskStructuredIterator, yielding (row, iterator) pairs.
class TBriskStructuredIteratorWithContext
    : public Py::PythonClass<TBriskStructuredIteratorWithContext>
{
public:
    TBriskStructuredIteratorWithContext(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskStructuredIteratorWithContext() override;

    Py::Object iter() override;
    PyObject* iternext() override;

    static void InitType();

private:
    Py::Object IteratorObject_;
    TBriskStructuredIterator* Iterator_ = nullptr;
};

//! The body of kson_lib.load_brisk_structured; takes its arguments out of args and kwargs.
Py::Object LoadBriskStructured(Py::Tuple& args, Py::Dict& kwargs);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
