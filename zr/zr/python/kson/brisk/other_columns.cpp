/*
 * Holds the other columns of one row as KSON bytes or as a Python mapping, and moves from the
 * first to the second on demand. Length, item access, membership and repr go through
 * MaybeMaterializeMap before they touch Map_, while GetKsonString hands out held bytes without
 * parsing them. The move is one-way: the bytes are dropped once the mapping exists, so later
 * changes to the mapping show up in the next serialisation.
 */
#include "other_columns.h"
#include "schema.h"

#include <zr/zr/python/kson/pull_object_builder.h>
#include <zr/zr/python/kson/serialize.h>

#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/writer.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

TBriskOtherColumns::TBriskOtherColumns(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : Py::PythonClass<TBriskOtherColumns>(self, args, kwargs)
{
    if (args.size() > 1) {
        throw Py::TypeError("TBriskOtherColumns.__init__ takes exactly 1 argument");
    }
    if (args.size() == 0) {
        return;
    }
    Py::Object argument = args[0];
    // Bytes have to be tested first: they support subscription, so PyMapping_Check accepts them
    // too and they would end up in Map_ unparsed.
    if (PyBytes_Check(argument.ptr())) {
        UnparsedBytesObj_ = argument;
    } else if (PyMapping_Check(argument.ptr())) {
        // This is the caller's own mapping, not a copy, so items assigned through this object
        // change it as well.
        Map_ = argument;
    } else {
        throw Py::TypeError("TBriskOtherColumns.__init__ argument must have type \"bytes\" or be a mapping");
    }
}

TBriskOtherColumns::~TBriskOtherColumns() = default;

void TBriskOtherColumns::InitType()
{
    behaviors().name("kson_lib.BriskOtherColumns");
    behaviors().doc("Very lazy dict of brisk $other_columns");
    behaviors().supportGetattro();
    behaviors().supportSetattro();
    behaviors().supportMappingType(
        Py::PythonType::support_mapping_length | Py::PythonType::support_mapping_subscript | Py::PythonType::support_mapping_ass_subscript);
    behaviors().supportSequenceType(Py::PythonType::support_sequence_contains);
    behaviors().supportRepr();
    PYCXX_ADD_VARARGS_METHOD(__deepcopy__, Deepcopy, "Deepcopy");
    behaviors().readyType();
}

TStringBuf TBriskOtherColumns::GetUnparsedBytes() const
{
    // Needs the unparsed state. The view points into the held bytes object, so it must not be used
    // after MaybeMaterializeMap has let go of that object.
    ZR_VERIFY(UnparsedBytesObj_);
    return Py::ConvertToStringBuf(UnparsedBytesObj_->ptr());
}

void TBriskOtherColumns::MaybeMaterializeMap()
{
    if (Map_) {
        return;
    }
    // An object made without an argument becomes an empty dict on first access and can then be
    // filled.
    if (!UnparsedBytesObj_) {
        Map_ = Py::Dict();
        return;
    }
    TPyRef result;
    try {
        TMemoryInput input(GetUnparsedBytes());
        NKson::TKsonPullParser parser(&input, NKson::EKsonType::Node, /*nestingLevelLimit*/ 256);
        TPullObjectBuilder builder(&parser, /*alwaysCreateAttributes*/ false, DefaultEncoding);
        result = builder.ParseObjectLazy(false);
    } catch (const Py::BaseException&) {
        throw;
    } catch (const TErrorException& ex) {
        PyErr_Clear();
        throw Py::RuntimeError(std::string("Failed to parse lazy kson: ") + std::string(ToString(ex.Error())));
    } catch (const std::exception& ex) {
        PyErr_Clear();
        throw Py::RuntimeError(std::string("Failed to parse lazy kson: ") + ex.what());
    }
    if (!result) {
        ThrowPythonError();
    }
    // The bytes go only after a successful parse. A failed one leaves the object unparsed, so
    // GetKsonString still returns them and the next access parses again.
    Map_ = Py::Object(result.Release(), /*owned*/ true);
    UnparsedBytesObj_.reset();
}

TStringBuf TBriskOtherColumns::GetKsonString()
{
    if (UnparsedBytesObj_) {
        return GetUnparsedBytes();
    }
    if (!Map_) {
        throw Py::RuntimeError("TBriskOtherColumns is unitilialized, GetKsonString should not be called");
    }
    // Serialised anew on each call, since Python code may have changed the mapping in between.
    // Building in a local leaves KsonString_ as it was if the serialisation throws.
    TString result;
    {
        TStringOutput output(result);
        NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Binary, NKson::EKsonType::Node, /*enableRaw*/ false, 4);
        NKTree::Serialize(*Map_, &writer, DefaultEncoding, /*ignoreInnerAttributes*/ false, NKson::EKsonType::Node, /*sortKeys*/ false, 0, nullptr);
        writer.Flush();
    }
    KsonString_ = std::move(result);
    return KsonString_;
}

PyCxx_ssize_t TBriskOtherColumns::mapping_length()
{
    MaybeMaterializeMap();
    Py_ssize_t length = PyObject_Size(Map_->ptr());
    if (length < 0) {
        ThrowPythonError();
    }
    return length;
}

Py::Object TBriskOtherColumns::mapping_subscript(const Py::Object& key)
{
    MaybeMaterializeMap();
    return Py::Object(CheckNew(PyObject_GetItem(Map_->ptr(), key.ptr())), /*owned*/ true);
}

int TBriskOtherColumns::mapping_ass_subscript(const Py::Object& key, const Py::Object& value)
{
    MaybeMaterializeMap();
    // A null value is how Python asks this slot for a deletion, as in del columns[key].
    int result = value.ptr() ? PyObject_SetItem(Map_->ptr(), key.ptr(), value.ptr()) : PyObject_DelItem(Map_->ptr(), key.ptr());
    if (result < 0) {
        ThrowPythonError();
    }
    return 0;
}

int TBriskOtherColumns::sequence_contains(const Py::Object& key)
{
    MaybeMaterializeMap();
    return PyMapping_HasKey(Map_->ptr(), key.ptr());
}

Py::Object TBriskOtherColumns::repr()
{
    // Printing counts as looking in: afterwards GetKsonString serialises the mapping instead of
    // returning the bytes as they were read.
    MaybeMaterializeMap();
    return Py::Object(CheckNew(PyObject_Str(Map_->ptr())), /*owned*/ true);
}

Py::Object TBriskOtherColumns::Deepcopy(const Py::Tuple& /*args*/)
{
    TStringBuf kson = ConvertNativeErrors([&] { return GetKsonString(); });
    Py::Tuple args(1);
    args[0] = Py::ConvertToPythonString(kson);
    return Py::Callable(type()).apply(args);
}

bool IsBriskOtherColumns(PyObject* object)
{
    return Py_TYPE(object) == TBriskOtherColumns::type_object();
}

TStringBuf GetBriskOtherColumnsKsonString(PyObject* object)
{
    // The view points into the object's bytes or its KsonString_, so the object must outlive it.
    return Py::PythonClassObject<TBriskOtherColumns>(object).getCxxObject()->GetKsonString();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
