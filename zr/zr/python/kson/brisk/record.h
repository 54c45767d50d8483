#pragma once

// Untyped Brisk records: TBriskRecord, one row of a table as Python values checked
// against the table's field types, with its Python face kson_lib.BriskRecord and the
// items iterator kson_lib.BriskRecordIterator. A record holds one reference to every
// value; its dense fields are a vector (None when unset), its sparse fields and other
// columns hash maps. Everything runs under the interpreter lock.

#include "schema.h"

#include <zr/zr/python/common/helpers.h>

#include <library/cpp/brisk/public.h>
#include <library/cpp/zr/memory/ref_counted.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! Admits the value for a field of the wire type or fails: a framework error with code 1
//! for a refused value, the Python error of a failed conversion. Returns the value to
//! store: the value itself, except that an integer field stores the integer that the
//! writer will write (an object with __index__ becomes that int).
Py::Object CheckFieldType(const Py::Object& value, NBrisk::EWireType wireType, bool required);

//! One owned reference (None when made empty), copyable; lighter than Py::Object for
//! the many values that records hold.
class TPyValue
{
public:
    TPyValue() noexcept
        : Object_(Py_NewRef(Py_None))
    { }

    //! Takes the new reference over.
    explicit TPyValue(PyObject* newReference) noexcept
        : Object_(newReference)
    { }

    explicit TPyValue(const Py::Object& object) noexcept
        : Object_(Py_NewRef(object.ptr()))
    { }

    TPyValue(const TPyValue& other) noexcept
        : Object_(Py_XNewRef(other.Object_))
    { }

    TPyValue(TPyValue&& other) noexcept
        : Object_(std::exchange(other.Object_, nullptr))
    { }

    TPyValue& operator=(TPyValue other) noexcept
    {
        std::swap(Object_, other.Object_);
        return *this;
    }

    ~TPyValue()
    {
        Py_XDECREF(Object_);
    }

    PyObject* Get() const noexcept
    {
        return Object_;
    }

    Py::Object ToObject() const
    {
        return Py::Object(Object_);
    }

private:
    PyObject* Object_;
};

class TBriskRecord
    : public TRefCounted
{
public:
    using TSparseFields = THashMap<uint16_t, TPyValue>;
    using TOtherFields = THashMap<TString, TPyValue>;

    explicit TBriskRecord(TBriskSchema* schema);
    TBriskRecord(TBriskSchemaPtr schema, std::vector<TPyValue> denseFields, TSparseFields sparseFields, TOtherFields otherFields);
    ~TBriskRecord();

    Py::Object GetField(uint16_t index) const;
    Py::Object GetField(const TString& name) const;
    Py::Object GetDenseField(uint16_t index) const;
    Py::Object GetSparseField(uint16_t index) const;

    //! A null value (item deletion) clears the field.
    void SetField(uint16_t index, const Py::Object& value);
    void SetField(const TString& name, const Py::Object& value);
    void SetDenceField(uint16_t index, const Py::Object& value);
    void SetSparseField(uint16_t index, const Py::Object& value);
    void SetOtherField(const TString& name, const Py::Object& value);

    //! Stores a value that the reader made for the field's own wire type, so that only
    //! None needs a check.
    void SetParsedField(uint16_t index, PyObject* value);

    size_t Size() const;

    const std::vector<TPyValue>& GetDenseFields() const
    {
        return DenseFields_;
    }

    const TSparseFields& GetSparseFields() const
    {
        return SparseFields_;
    }

    const TOtherFields& GetOtherFields() const
    {
        return OtherFields_;
    }

    TBriskSchemaPtr GetSchema() const
    {
        return Schema_;
    }

    TBriskRecordPtr DeepCopy() const;

private:
    const TBriskSchemaPtr Schema_;
    std::vector<TPyValue> DenseFields_;
    TSparseFields SparseFields_;
    TOtherFields OtherFields_;
};

DEFINE_REFCOUNTED_TYPE(TBriskRecord)

////////////////////////////////////////////////////////////////////////////////

class TBriskRecordPython
    : public Py::PythonClass<TBriskRecordPython>
{
public:
    TBriskRecordPython(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskRecordPython() override;

    static void InitType();

    //! A new BriskRecord object of the schema object holding the record.
    static Py::Object Create(const Py::Object& schema, TBriskRecordPtr record);

    const TBriskRecordPtr& GetRecordObject() const
    {
        return Record_;
    }

    void SetBriskRecordObject(TBriskRecordPtr record)
    {
        Record_ = std::move(record);
    }

    const Py::Object& GetSchema() const
    {
        return Schema_;
    }

    PyCxx_ssize_t mapping_length() override;
    Py::Object mapping_subscript(const Py::Object& key) override;
    int mapping_ass_subscript(const Py::Object& key, const Py::Object& value) override;
    Py::Object iter() override;

    Py::Object GetSchemaMethod();
    Py::Object CopyRecord();
    Py::Object Items();
    Py::Object DeepCopyRecord(const Py::Tuple& args);

    PYCXX_NOARGS_METHOD_DECL(TBriskRecordPython, GetSchemaMethod)
    PYCXX_NOARGS_METHOD_DECL(TBriskRecordPython, CopyRecord)
    PYCXX_NOARGS_METHOD_DECL(TBriskRecordPython, Items)
    PYCXX_VARARGS_METHOD_DECL(TBriskRecordPython, DeepCopyRecord)

private:
    TBriskRecordPtr Record_;
    Py::Object Schema_;

    //! What calling the type with the schema and then setting the record gives, without
    //! the call: the reader makes one per row.
    TBriskRecordPython(Py::PythonClassInstance* self, const Py::Object& schema, TBriskRecordPtr record);

    TBriskRecord* GetRecordOrThrow() const;
};

////////////////////////////////////////////////////////////////////////////////

class TBriskRecordItemsIterator
    : public Py::PythonClass<TBriskRecordItemsIterator>
{
public:
    TBriskRecordItemsIterator(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskRecordItemsIterator() override;

    static void InitType();

    void Init(TBriskRecordPtr record);

    Py::Object iter() override;
    PyObject* iternext() override;

private:
    TBriskRecordPtr Record_;
    uint16_t DenseFieldIndex_ = 0;
    // The keys of the two maps, taken when the dense fields are done; values are read
    // live, and a key removed meanwhile is skipped, so writes during the walk are safe.
    bool KeysTaken_ = false;
    std::vector<uint16_t> SparseKeys_;
    std::vector<TString> OtherKeys_;
    size_t SparseFieldsPosition_ = 0;
    size_t OtherFieldsPosition_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
