#pragma once

// Table schemas of untyped Brisk records: TBriskSchema, the native description of one
// table's row (dense fields, sparse fields, other columns and a name-to-index map), and
// its Python face kson_lib.BriskSchema. A native schema never changes once built and is
// shared by reference count between Python schema objects, records, readers and writers.
//
// Field indexes: with D dense and S sparse fields, dense field i has index i and sparse
// field j has index D + j.

#include <zr/zr/python/common/helpers.h>

#include <zr/zr/library/brisk_ext/schema_match.h>

#include <library/cpp/zr/memory/new.h>
#include <library/cpp/zr/memory/ref_counted.h>

#include <util/generic/hash.h>
#include <util/generic/string.h>

#include <cstdint>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

DECLARE_REFCOUNTED_CLASS(TBriskRecord)
DECLARE_REFCOUNTED_CLASS(TBriskSchema)

class TBriskSchema
    : public TRefCounted
{
public:
    //! Throws the table-description builder's errors.
    TBriskSchema(const NBrisk::TBriskSchemaPtr& briskSchema, const TString& rangeIndexColumnName, const TString& rowIndexColumnName);

    size_t GetDenseFieldsCount() const
    {
        return TableDescription_.DenseFieldDescriptionList.size();
    }

    size_t GetSparseFieldsCount() const
    {
        return TableDescription_.SparseFieldDescriptionList.size();
    }

    bool HasOtherColumns() const
    {
        return TableDescription_.HasOtherColumns;
    }

    size_t Size() const
    {
        return GetDenseFieldsCount() + GetSparseFieldsCount();
    }

    //! Position in the dense list, below GetDenseFieldsCount().
    NBriskExt::TFieldDescription GetDenseField(uint16_t index) const;
    //! Position in the sparse list (field index minus D), below GetSparseFieldsCount().
    NBriskExt::TFieldDescription GetSparseField(uint16_t index) const;

    //! The description of a field index below Size(), without a copy.
    const NBriskExt::TFieldDescription& GetFieldDescription(uint16_t index) const;

    struct TFieldType
    {
        //! The simple wire type without the optional wrapper; none when the field has
        //! none (ValidatedSimplify of the description then tells why).
        std::optional<NBrisk::EWireType> WireType;
        bool Required = true;
    };

    //! Worked out once per field index.
    const TFieldType& GetFieldType(uint16_t index) const
    {
        return FieldTypes_[index];
    }

    bool HasField(const TString& name) const;
    //! The index of a name for which HasField holds (an error for another name).
    uint16_t GetFieldIndex(const TString& name) const;
    //! The index of a name, or none.
    std::optional<uint16_t> FindFieldIndex(TStringBuf name) const;

    const NBrisk::TBriskSchemaPtr& GetBriskSchema() const
    {
        return BriskSchema_;
    }

    const NBriskExt::TBriskTableDescription& GetTableDescription() const
    {
        return TableDescription_;
    }

    TBriskRecordPtr CreateNewRecord();

private:
    THashMap<TString, uint16_t> FieldIndices_;
    NBriskExt::TBriskTableDescription TableDescription_;
    NBrisk::TBriskSchemaPtr BriskSchema_;
    std::vector<TFieldType> FieldTypes_;
};

DEFINE_REFCOUNTED_TYPE(TBriskSchema)

////////////////////////////////////////////////////////////////////////////////

class TBriskSchemaPython
    : public Py::PythonClass<TBriskSchemaPython>
{
public:
    TBriskSchemaPython(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs);
    ~TBriskSchemaPython() override;

    static void InitType();

    TBriskSchemaPtr GetSchemaObject() const
    {
        return Schema_;
    }

    Py::Object CreateRecord();
    Py::Object HasOtherColumns();
    Py::Object CopySchema();
    Py::Object DeepCopySchema(const Py::Tuple& args);
    Py::Object GetFieldNames();

    PYCXX_NOARGS_METHOD_DECL(TBriskSchemaPython, CreateRecord)
    PYCXX_NOARGS_METHOD_DECL(TBriskSchemaPython, HasOtherColumns)
    PYCXX_NOARGS_METHOD_DECL(TBriskSchemaPython, CopySchema)
    PYCXX_NOARGS_METHOD_DECL(TBriskSchemaPython, GetFieldNames)
    PYCXX_VARARGS_METHOD_DECL(TBriskSchemaPython, DeepCopySchema)

private:
    TBriskSchemaPtr Schema_;

    void Construct(Py::Tuple& args, Py::Dict& kwargs);
};

//! The native schema of a BriskSchema object (a TypeError for anything else).
TBriskSchemaPtr GetBriskSchemaObject(const Py::Object& object);

////////////////////////////////////////////////////////////////////////////////

//! Runs `function`; a framework error (or another native exception) leaving it becomes
//! KsonError whose message is the error's own and whose single inner error it is,
//! unless a Python exception is already pending, which is then raised as it is.
template <class TFunction>
auto ConvertNativeErrors(TFunction&& function) -> decltype(function());

[[noreturn]] void ThrowAsPythonError(const std::exception& ex);

////////////////////////////////////////////////////////////////////////////////

template <class TFunction>
auto ConvertNativeErrors(TFunction&& function) -> decltype(function())
{
    try {
        return function();
    } catch (const Py::BaseException&) {
        throw;
    } catch (const std::exception& ex) {
        ThrowAsPythonError(ex);
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
