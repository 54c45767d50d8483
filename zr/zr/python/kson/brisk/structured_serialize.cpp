#include "structured_serialize.h"
#include "converter_brisk_to_python.h"
#include "converter_python_to_brisk.h"
#include "error.h"
#include "schema.h"

#include <zr/zr/python/common/stream.h>

#include <library/cpp/brisk/brisk.h>
#include <library/cpp/zr/string/format.h>

#include <util/generic/buffer.h>
#include <util/stream/buffer.h>

#include <memory>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

namespace {

const TString OutputRowModuleName = "zr.wrapper.schema";
const char* const ZrDataclassMarker = "_ZR_DATACLASS_MARKER";

//! True when the object's type is OutputRow itself (not a subclass).
bool IsOutputRow(const Py::Object& object)
{
    static PyObject* OutputRowClass = nullptr;
    if (!OutputRowClass) {
        auto type = GetModuleAttribute(OutputRowModuleName, "OutputRow");
        if (!OutputRowClass) {
            OutputRowClass = type.Release();
        }
    }
    return reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())) == OutputRowClass;
}

//! True when the object (or its class) carries the row-class marker.
bool IsZrDataclass(const Py::Object& object)
{
    return PyObject_HasAttrString(object.ptr(), ZrDataclassMarker);
}

Py::List TakeList(Py::Tuple& args, Py::Dict& kwargs, const char* name)
{
    auto value = ExtractArgument(args, kwargs, name);
    if (!PyList_Check(value.ptr())) {
        throw Py::TypeError(std::string("\"") + name + "\" should be a list");
    }
    return Py::List(value);
}

Py::Object DumpBriskStructuredImpl(Py::Tuple& args, Py::Dict& kwargs)
{
    auto objects = ExtractArgument(args, kwargs, "objects");
    auto streamList = TakeList(args, kwargs, "streams");
    // Declared before everything that writes to them, so that they are released last.
    std::vector<std::unique_ptr<TBufferedStreamWrapper>> streams;
    for (int index = 0; index < static_cast<int>(streamList.length()); ++index) {
        streams.push_back(CreateZeroCopyOutputStreamWrapper(streamList[index]));
    }
    auto pySchemas = TakeList(args, kwargs, "py_schemas");
    auto briskSchemas = TakeList(args, kwargs, "brisk_schemas");
    if (pySchemas.length() != briskSchemas.length()) {
        throw Py::RuntimeError(std::string(Format(
            "Length of \"py_schemas\" and of \"brisk_schemas\" must be the same, got %v != %v",
            pySchemas.length(),
            briskSchemas.length())));
    }
    ValidateArgumentsEmpty(args, kwargs);

    std::vector<TPythonToBriskConverter> converters;
    for (int index = 0; index < static_cast<int>(streams.size()); ++index) {
        // The table's Brisk schema is not compared with the rows: the converter decides
        // the bytes. Taking it checks that the object is a BriskSchema.
        GetBriskSchemaObject(briskSchemas.getItem(index));
        converters.push_back(CreateRowPythonToBriskConverter(pySchemas.getItem(index)));
    }

    // Each row is written here first and goes to its stream only when it is whole.
    TBufferOutput rowOutput;
    TBuffer& rowBuffer = rowOutput.Buffer();
    NBrisk::TUncheckedBriskWriter writer(&rowOutput);

    auto iterator = Py::CreateIterator(objects);
    const int64_t tableCount = streams.size();
    while (true) {
        PyObject* next = PyIter_Next(iterator.ptr());
        if (!next) {
            break;
        }
        Py::Object item(next, /*owned*/ true);
        int64_t tableIndex;
        Py::Object row;
        if (IsOutputRow(item)) {
            tableIndex = Py::ConvertToLongLong(Py::Object(CheckNew(PyObject_GetAttrString(item.ptr(), "_table_index")), /*owned*/ true));
            row = Py::Object(CheckNew(PyObject_GetAttrString(item.ptr(), "_row")), /*owned*/ true);
        } else if (IsZrDataclass(item)) {
            tableIndex = 0;
            row = item;
        } else {
            throw Py::TypeError(std::string(Format(
                "Expected an object of type zr.wrapper.Row or a class marked with @zr_dataclass, got %v",
                Py::Repr(item))));
        }
        if (tableIndex < 0 || tableIndex >= tableCount) {
            throw Py::RuntimeError(std::string(Format("Invalid table index %v, expected it to be in range [0, %v)", tableIndex, tableCount)));
        }

        try {
            writer.WriteVariant16Tag(0);
            converters[tableIndex](row.ptr(), &writer);
            writer.Flush();
        } catch (const Py::BaseException&) {
            throw;
        } catch (const std::exception& ex) {
            throw CreateBriskError("Python to Brisk conversion failed", TError(ex), static_cast<const TBriskRowContext*>(nullptr));
        }
        streams[tableIndex]->Write(rowBuffer.Data(), rowBuffer.Size());
        rowBuffer.Clear();
    }
    if (PyErr_Occurred()) {
        throw Py::Exception();
    }
    writer.Finish();
    // What is still buffered goes out now, and a failing write is raised; a stream that
    // is not reached because an earlier one failed is written when it is released.
    for (auto& stream : streams) {
        stream->Close();
    }
    return Py::None();
}

} // namespace

Py::Object DumpBriskStructured(Py::Tuple& args, Py::Dict& kwargs)
{
    try {
        return DumpBriskStructuredImpl(args, kwargs);
    } catch (const Py::BaseException&) {
        throw;
    } catch (const std::exception& ex) {
        throw Py::RuntimeError(std::string("Error dumping structured brisk: ") + ex.what());
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
