/*
 * Reads rows of one or several tables from one Brisk input and makes a Python object of each.
 * LoadBriskStructured creates an empty iterator object, and Initialize then gives it the input,
 * the parser and the converters. A step, DoNext, checks for more data, reads the table index and
 * runs that table's converter. The row context is shared: DoNext updates it and passes it to the
 * converter, the getters read it, and the with-context iterator steps the same object and pairs
 * each row with it.
 */
#include "structured_iterator.h"
#include "error.h"
#include "schema.h"

#include <zr/zr/python/common/stream.h>

#include <library/cpp/zr/string/format.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

namespace {

constexpr size_t InputBufferSize = 8192;

} // namespace

TBriskStructuredIterator::TBriskStructuredIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : Py::PythonClass<TBriskStructuredIterator>(self, args, kwargs)
{ }

TBriskStructuredIterator::~TBriskStructuredIterator()
{
    // The converters and the parser go before the input they read.
    Converters_.clear();
    Parser_.reset();
    BufferedInput_.reset();
    InputStream_.reset();
}

void TBriskStructuredIterator::InitType()
{
    TBriskStructuredIteratorWithContext::InitType();

    behaviors().name("kson_lib.BriskStructuredIterator");
    behaviors().doc("Iterates over stream with brisk rows and returns their structured representation");
    behaviors().supportGetattro();
    behaviors().supportIter();
    // PyCXX's method tables cast the handlers to the interpreter's function type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
    PYCXX_ADD_NOARGS_METHOD(get_table_index, GetTableIndex, "Returns index of table current row belongs to");
    PYCXX_ADD_NOARGS_METHOD(get_key_switch, GetKeySwitch, "Returns true iff current row's key differs from previos one's");
    PYCXX_ADD_NOARGS_METHOD(get_row_index, GetRowIndex, "Returns index of current row");
    PYCXX_ADD_NOARGS_METHOD(get_range_index, GetRangeIndex, "Returns index of range current row belongs to");
    PYCXX_ADD_NOARGS_METHOD(with_context, WithContext, "Returns iterator over the pairs (context, row)");
#pragma GCC diagnostic pop
    behaviors().readyType();
}

void TBriskStructuredIterator::Initialize(std::unique_ptr<IInputStream> inputStream, const Py::List& pySchemas, std::vector<NBrisk::TBriskSchemaPtr> briskSchemas)
{
    // Each layer is given a raw pointer to the one below, so they are built from the input up.
    InputStream_ = std::move(inputStream);
    BufferedInput_ = std::make_unique<TBufferedInput>(InputStream_.get(), InputBufferSize);
    if (briskSchemas.empty()) {
        // A variant of no alternatives cannot be built; the parser does not use it anyway.
        Parser_ = std::make_unique<NBrisk::TUncheckedBriskParser>(BufferedInput_.get());
    } else {
        Parser_ = std::make_unique<NBrisk::TUncheckedBriskParser>(NBrisk::CreateVariant16Schema(std::move(briskSchemas)), BufferedInput_.get());
    }
    // A converter's position is the table index it answers to, so the row schemas must come in the
    // order of the Brisk schemas.
    for (int index = 0; index < static_cast<int>(pySchemas.length()); ++index) {
        Converters_.push_back(CreateRowBriskToPythonConverter(pySchemas[index]));
    }
}

Py::Object TBriskStructuredIterator::iter()
{
    return self();
}

PyObject* TBriskStructuredIterator::iternext()
{
    // The with-context iterator calls this directly and tests for null, so a Python error must end
    // here with the exception left pending.
    try {
        return DoNext();
    } catch (const Py::BaseException&) {
        return nullptr;
    }
}

PyObject* TBriskStructuredIterator::DoNext()
{
    if (!Parser_) {
        throw Py::RuntimeError("BriskStructuredIterator is not initialized");
    }
    // The flag is raised before any reading and lowered only at the end of the data or once a row
    // is made, so each throw between leaves it set without a handler having to.
    if (Failed_) {
        throw Py::RuntimeError("BriskStructuredIterator cannot go on after a failed step");
    }
    // Any failure below leaves the parser inside a row.
    Failed_ = true;

    bool hasMoreData;
    try {
        hasMoreData = Parser_->HasMoreData();
    } catch (const Py::BaseException&) {
        throw;
    } catch (const std::exception& ex) {
        ThrowAsPythonError(ex);
    }
    if (!hasMoreData) {
        // The end falls between rows, so it is no failure: a further step asks for data again. The
        // context keeps the values of the last row.
        Failed_ = false;
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }

    // Counted before the tag is read, so that an error in this row is reported with the count
    // already moved on to it.
    ++RowContext_.RowIndex;
    uint16_t tableIndex;
    try {
        tableIndex = Parser_->ParseVariant16Tag();
        // With two converters only 0 and 1 pass; the indexing further down has no check of its
        // own. The error thrown here is caught just below and becomes the inner error.
        if (tableIndex >= Converters_.size()) {
            throw TErrorException() <<= MakeInternalError(Format("Brisk table index must be in range [0, %v), got %v", Converters_.size(), tableIndex));
        }
    } catch (const Py::BaseException&) {
        throw;
    } catch (const std::exception& ex) {
        throw CreateBriskError("Failed to parse Brisk table index", TError(ex), &RowContext_);
    }
    RowContext_.TableIndex = tableIndex;

    TPyRef row;
    try {
        row = Converters_[tableIndex](Parser_.get(), &RowContext_);
    } catch (const Py::BaseException&) {
        throw;
    } catch (const std::exception& ex) {
        throw CreateBriskError("Brisk to Python conversion failed", TError(ex), &RowContext_);
    }
    Failed_ = false;
    return row.Release();
}

// The getters read the live context, not a copy made per row: each step changes what they return.
Py::Object TBriskStructuredIterator::GetTableIndex()
{
    return Py::Long(RowContext_.TableIndex);
}

Py::Object TBriskStructuredIterator::GetKeySwitch()
{
    return Py::Boolean(RowContext_.KeySwitch);
}

Py::Object TBriskStructuredIterator::GetRowIndex()
{
    return Py::Long(static_cast<long long>(RowContext_.RowIndex));
}

Py::Object TBriskStructuredIterator::GetRangeIndex()
{
    return Py::Long(static_cast<long long>(RowContext_.RangeIndex));
}

// The new object steps this same iterator, so a row taken through one is gone for the other.
Py::Object TBriskStructuredIterator::WithContext()
{
    Py::Callable type(Py::PythonClass<TBriskStructuredIteratorWithContext>::type());
    Py::Tuple args(1);
    args[0] = self();
    return type.apply(args);
}

////////////////////////////////////////////////////////////////////////////////

TBriskStructuredIteratorWithContext::TBriskStructuredIteratorWithContext(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : Py::PythonClass<TBriskStructuredIteratorWithContext>(self, args, kwargs)
{
    if (args.length() != 1) {
        throw Py::TypeError("BriskStructuredIteratorWithContext.__init__ takes 1 argument");
    }
    Py::PythonClassObject<TBriskStructuredIterator> iterator(args[0]);
    // This reference keeps the iterator alive for as long as the raw pointer taken from it is
    // used.
    IteratorObject_ = iterator;
    Iterator_ = iterator.getCxxObject();
}

TBriskStructuredIteratorWithContext::~TBriskStructuredIteratorWithContext() = default;

void TBriskStructuredIteratorWithContext::InitType()
{
    behaviors().name("kson_lib.BriskStructuredIteratorWithContext");
    behaviors().doc("Iterates over pairs (row, context)");
    behaviors().supportGetattro();
    behaviors().supportIter();
    behaviors().readyType();
}

Py::Object TBriskStructuredIteratorWithContext::iter()
{
    return self();
}

PyObject* TBriskStructuredIteratorWithContext::iternext()
{
    // Null means the end or an error, and the exception that tells which is already set.
    PyObject* row = Iterator_->iternext();
    if (!row) {
        return nullptr;
    }
    // PyTuple_Pack takes references of its own, so the row's is dropped whether or not the pair
    // was made. The second item is the same iterator in every pair: collected in a list, all pairs
    // report the context of the row read last.
    PyObject* pair = PyTuple_Pack(2, row, IteratorObject_.ptr());
    Py_DECREF(row);
    return pair;
}

////////////////////////////////////////////////////////////////////////////////

Py::Object LoadBriskStructured(Py::Tuple& args, Py::Dict& kwargs)
{
    auto stream = ExtractArgument(args, kwargs, "stream");
    std::unique_ptr<IInputStream> input = CreateInputStreamWrapper(stream, /*wrapPythonExceptions*/ false);
    auto pySchemas = ExtractArgument(args, kwargs, "py_schemas");
    if (!PyList_Check(pySchemas.ptr())) {
        throw Py::TypeError("\"py_schemas\" should be a list");
    }
    auto briskSchemaObjects = ExtractArgument(args, kwargs, "brisk_schemas");
    if (!PyList_Check(briskSchemaObjects.ptr())) {
        throw Py::TypeError("\"brisk_schemas\" should be a list");
    }
    ValidateArgumentsEmpty(args, kwargs);

    Py::List briskSchemaList(briskSchemaObjects);
    std::vector<NBrisk::TBriskSchemaPtr> briskSchemas;
    for (int index = 0; index < static_cast<int>(briskSchemaList.length()); ++index) {
        briskSchemas.push_back(GetBriskSchemaObject(briskSchemaList[index])->GetBriskSchema());
    }

    // Created without arguments, because the native input and schemas are not Python objects that
    // a constructor call could carry; until Initialize runs, a step raises an error.
    Py::Callable type(Py::PythonClass<TBriskStructuredIterator>::type());
    Py::Object result = type.apply(Py::Tuple());
    auto* iterator = Py::PythonClassObject<TBriskStructuredIterator>(result).getCxxObject();
    // A framework error while the converters are built (an internal one) is raised as
    // the module's error; Python errors pass.
    ConvertNativeErrors([&] {
        iterator->Initialize(std::move(input), Py::List(pySchemas), std::move(briskSchemas));
    });
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
