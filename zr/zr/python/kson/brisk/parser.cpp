/*
 * Sets up Brisk loading from a Python stream. LoadBrisk checks its arguments, wraps the stream,
 * creates a raw or a record iterator and returns it once Initialize has given it the stream, a
 * consumer and a parser. The parser is fed later, by the steps of the iterator, and ThrowLoadError
 * serves both stages by turning native failures into Python errors.
 */
#include "parser.h"
#include "consumer.h"
#include "raw_iterator.h"

#include <zr/zr/python/common/stream.h>
#include <zr/zr/python/kson/error.h>
#include <zr/zr/python/kson/serialize.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

void ThrowLoadError(const TString& formatName, const std::exception& ex)
{
    // A pending Python error is the more direct cause, for example one raised by the stream's own
    // read, so it is passed on instead of being wrapped.
    if (PyErr_Occurred()) {
        throw Py::Exception();
    }
    TString message = formatName + " load failed";
    // A framework error keeps its structure as the inner error; any other exception is first
    // converted to a TError.
    if (const auto* errorException = dynamic_cast<const TErrorException*>(&ex)) {
        throw CreateKsonError(message, errorException->Error());
    }
    throw CreateKsonError(message, TError(ex));
}

////////////////////////////////////////////////////////////////////////////////

TBriskIterator::TBriskIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : TRowsIteratorBase(self, args, kwargs, FormatName)
{ }

TBriskIterator::~TBriskIterator()
{
    // Runs before the base destructor, so the stream is released ahead of the parser and the
    // consumer.
    InputStreamHolder_.reset();
}

void TBriskIterator::InitType()
{
    TRowsIteratorBase::InitType(FormatName);
}

void TBriskIterator::Initialize(
    IZeroCopyInput* inputStream,
    std::unique_ptr<IZeroCopyInput> inputStreamHolder,
    const std::vector<Py::Object>& schemas,
    const TString& rangeIndexColumnName,
    const TString& rowIndexColumnName,
    std::optional<TString> encoding)
{
    ZR_VERIFY(inputStreamHolder.get() == inputStream);
    InputStream_ = inputStream;
    // The consumer comes first because the parser is built on a raw pointer to it. The parser
    // comes last: if creating it throws, Parser_ stays null and iternext reports an uninitialised
    // iterator.
    Consumer_ = std::make_unique<TPythonBriskRecordBuilder>(schemas, std::move(encoding));
    InputStreamHolder_ = std::move(inputStreamHolder);
    Parser_ = CreateBriskMultiTableParser(Consumer_.get(), schemas, rangeIndexColumnName, rowIndexColumnName);
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// Calls the Python type without arguments, so the new object still needs Initialize. The returned
// pointer is borrowed and valid only while the object in holder lives.
template <class T>
T* CreateIteratorObject(Py::Object* holder)
{
    *holder = Py::Object(CheckNew(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(Py::PythonClass<T>::type_object()))), /*owned*/ true);
    return Py::PythonClassObject<T>(*holder).getCxxObject();
}

} // namespace

Py::Object LoadBrisk(Py::Tuple& args, Py::Dict& kwargs)
{
    auto stream = ExtractArgument(args, kwargs, "stream");
    auto input = CreateInputStreamWrapper(stream, /*wrapPythonExceptions*/ false);
    auto schemasArgument = ExtractArgument(args, kwargs, "schemas");
    if (!PyList_Check(schemasArgument.ptr())) {
        throw Py::TypeError("\"schemas\" should be a list");
    }
    // Both names are plain strings, so swapping them would compile: they are extracted row index
    // first but passed to Initialize range index first.
    auto rowIndexColumnName = Py::ConvertStringObjectToString(ExtractArgument(args, kwargs, "row_index_column_name"));
    auto rangeIndexColumnName = Py::ConvertStringObjectToString(ExtractArgument(args, kwargs, "range_index_column_name"));
    bool raw = false;
    if (HasArgument(args, kwargs, "raw")) {
        raw = TruthValue(ExtractArgument(args, kwargs, "raw"));
    }
    auto encoding = ParseEncodingArgument(args, kwargs);
    ValidateArgumentsEmpty(args, kwargs);

    std::vector<Py::Object> schemas;
    Py::List schemaList(schemasArgument);
    for (size_t i = 0; i < schemaList.size(); ++i) {
        Py::PythonClassObject<TBriskSchemaPython> schema(schemaList[i]);
        schemas.push_back(schema);
    }

    Py::Object result;
    // Taken before the calls below, which move input in the same argument list; the order in which
    // arguments are evaluated is not fixed, so input.get() there could yield null.
    IZeroCopyInput* inputStream = input.get();
    try {
        if (raw) {
            CreateIteratorObject<TBriskRawIterator>(&result)->Initialize(inputStream, std::move(input), schemas, rangeIndexColumnName, rowIndexColumnName);
        } else {
            CreateIteratorObject<TBriskIterator>(&result)->Initialize(inputStream, std::move(input), schemas, rangeIndexColumnName, rowIndexColumnName, std::move(encoding));
        }
    } catch (const Py::BaseException&) {
        throw;
    } catch (const std::exception& ex) {
        ThrowLoadError("Brisk", ex);
    }
    return result;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
