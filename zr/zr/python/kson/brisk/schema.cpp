/*
 * Builds the field layout that records rely on and exposes it to Python as BriskSchema.
 * Constructor arguments become ktree nodes, are parsed into exactly one Brisk schema, and are
 * wrapped in a counted TBriskSchema that numbers the dense fields first and the sparse ones after
 * them. That numbering is shared by the name lookup, the cached field types and the records, so it
 * has to change in all of them together. Copies of the Python object share the same TBriskSchema.
 */
#include "schema.h"
#include "record.h"

#include <zr/zr/python/kson/error.h>
#include <zr/zr/python/kson/serialize.h>

#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/fluent.h>
#include <zr/zr/core/ktree/tree_builder.h>

#include <limits>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

void ThrowAsPythonError(const std::exception& ex)
{
    // A pending Python error goes first, so that an exception raised inside a conversion keeps its
    // own type instead of being wrapped as a Kson error. The empty Py::Exception just carries the
    // error that is already set.
    if (PyErr_Occurred()) {
        throw Py::Exception();
    }
    // A framework exception passes its whole error on, attributes included; other exceptions have
    // only their text to give.
    if (const auto* errorException = dynamic_cast<const TErrorException*>(&ex)) {
        throw CreateKsonError(errorException->Error().GetMessage(), errorException->Error());
    }
    throw CreateKsonError(ex.what(), TError(ex));
}

////////////////////////////////////////////////////////////////////////////////

TBriskSchema::TBriskSchema(const NBrisk::TBriskSchemaPtr& briskSchema, const TString& rangeIndexColumnName, const TString& rowIndexColumnName)
    : TableDescription_(std::move(NBriskExt::CreateTableDescriptionList({briskSchema}, rangeIndexColumnName, rowIndexColumnName).front()))
    , BriskSchema_(briskSchema)
{
    // Has to run before the numbering below, which uses 16-bit indices. Exactly 65536 fields are
    // allowed, the last at index 65535; one more would make two fields share an index.
    if (Size() > std::numeric_limits<uint16_t>::max() + size_t(1)) {
        THROW_ERROR_EXCEPTION("Brisk table has too many fields")
            << TErrorAttribute("field_count", Size());
    }
    uint16_t index = 0;
    for (const auto& field : TableDescription_.DenseFieldDescriptionList) {
        FieldIndices_.emplace(field.Name, index++);
    }
    for (const auto& field : TableDescription_.SparseFieldDescriptionList) {
        FieldIndices_.emplace(field.Name, index++);
    }
    FieldTypes_.reserve(Size());
    for (size_t i = 0; i < Size(); ++i) {
        const auto& field = GetFieldDescription(i);
        // Both properties are worked out once here, so that storing a value needs no new look at
        // the description. The wire type can stay empty: such a schema can still be built, and the
        // error comes when a value is set for that field.
        FieldTypes_.push_back(TFieldType{.WireType = field.Simplify(), .Required = field.IsRequired()});
    }
}

NBriskExt::TFieldDescription TBriskSchema::GetDenseField(uint16_t index) const
{
    return TableDescription_.DenseFieldDescriptionList[index];
}

// The index is a position within the sparse list, not the whole-table index that
// TBriskRecord::GetSparseField takes. It is not checked against the list's size.
NBriskExt::TFieldDescription TBriskSchema::GetSparseField(uint16_t index) const
{
    return TableDescription_.SparseFieldDescriptionList[index];
}

const NBriskExt::TFieldDescription& TBriskSchema::GetFieldDescription(uint16_t index) const
{
    const auto& dense = TableDescription_.DenseFieldDescriptionList;
    // With 3 dense fields, index 4 is element 1 of the sparse list. The index must be below
    // Size(), and the reference is valid while the schema lives.
    return index < dense.size() ? dense[index] : TableDescription_.SparseFieldDescriptionList[index - dense.size()];
}

bool TBriskSchema::HasField(const TString& name) const
{
    return FieldIndices_.contains(name);
}

uint16_t TBriskSchema::GetFieldIndex(const TString& name) const
{
    auto it = FieldIndices_.find(name);
    if (it == FieldIndices_.end()) {
        THROW_ERROR_EXCEPTION("Brisk table has no field %Qv", name);
    }
    return it->second;
}

// Reports a missing name as an empty result rather than an error, which lets a record go on to
// look among its other columns.
std::optional<uint16_t> TBriskSchema::FindFieldIndex(TStringBuf name) const
{
    auto it = FieldIndices_.find(name);
    if (it == FieldIndices_.end()) {
        return std::nullopt;
    }
    return it->second;
}

TBriskRecordPtr TBriskSchema::CreateNewRecord()
{
    // The record takes a counted reference to this object, so the schema must itself be held by a
    // counted pointer, as it is when made with New.
    return New<TBriskRecord>(this);
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// Feeds the Python value as a stream of Kson events into a tree builder, so the native schema
// parser can read it as a tree. EndTree hands over the finished root and has to follow the
// complete serialization.
NKTree::INodePtr ConvertToNode(const Py::Object& value)
{
    auto builder = NKTree::CreateBuilderFromFactory(NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false));
    builder->BeginTree();
    NKTree::Serialize(value, builder.get(), DefaultEncoding, /*ignoreInnerAttributes*/ false, NKson::EKsonType::Node, /*sortKeys*/ false, 0, nullptr);
    return builder->EndTree();
}

} // namespace

TBriskSchemaPython::TBriskSchemaPython(Py::PythonClassInstance* self, Py::Tuple& args, Py::Dict& kwargs)
    : Py::PythonClass<TBriskSchemaPython>(self, args, kwargs)
{
    // The construction hook passes Python exceptions only.
    ConvertNativeErrors([&] {
        // Construct takes its arguments by reference and replaces the tuple as it consumes them,
        // so it works on local wrappers.
        Py::Tuple restArgs(args);
        Py::Dict restKwargs(kwargs);
        Construct(restArgs, restKwargs);
    });
}

TBriskSchemaPython::~TBriskSchemaPython() = default;

void TBriskSchemaPython::Construct(Py::Tuple& args, Py::Dict& kwargs)
{
    // Copy form: given a BriskSchema first, the new object shares its parsed schema and parses
    // nothing again. CopySchema relies on this. The first argument is sliced off before
    // validation, which would otherwise count it as left over; further arguments are refused.
    if (args.size() > 0 && Py::PythonClass<TBriskSchemaPython>::check(args[0])) {
        Schema_ = Py::PythonClassObject<TBriskSchemaPython>(args[0]).getCxxObject()->GetSchemaObject();
        args = args.getSlice(1, args.size());
        ValidateArgumentsEmpty(args, kwargs);
        return;
    }

    auto schemaList = ConvertToNode(ExtractArgument(args, kwargs, "table_brisk_schema"))->AsList();
    NKTree::IMapNodePtr registry;
    std::optional<Py::Object> registryArgument;
    if (HasArgument(args, kwargs, "brisk_schema_registry")) {
        registryArgument = ExtractArgument(args, kwargs, "brisk_schema_registry");
    }
    // None stands for no registry: the client's Brisk format passes its attribute so.
    if (registryArgument && !registryArgument->isNone()) {
        registry = ConvertToNode(*registryArgument)->AsMap();
    } else {
        registry = NKTree::BuildKsonNodeFluently(NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false))
                       .BeginMap()
                       .EndMap()
                       ->AsMap();
    }
    auto schemas = NBriskExt::ParseBriskSchemas(registry, schemaList);
    // An empty list and a list of two are both refused, so front() below has an element to return.
    if (schemas.size() != 1) {
        throw Py::ValueError("\"table_brisk_schema\" list should contain exactly one element");
    }
    TString rangeIndexColumnName = "@range_index";
    if (HasArgument(args, kwargs, "range_index_column_name")) {
        rangeIndexColumnName = Py::ConvertStringObjectToString(ExtractArgument(args, kwargs, "range_index_column_name"));
    }
    TString rowIndexColumnName = "@row_index";
    if (HasArgument(args, kwargs, "row_index_column_name")) {
        rowIndexColumnName = Py::ConvertStringObjectToString(ExtractArgument(args, kwargs, "row_index_column_name"));
    }
    // Runs after each known argument has been taken, so whatever remains is unexpected. Schema_ is
    // assigned last and stays unset when an earlier step fails.
    ValidateArgumentsEmpty(args, kwargs);
    Schema_ = New<TBriskSchema>(schemas.front(), rangeIndexColumnName, rowIndexColumnName);
}

void TBriskSchemaPython::InitType()
{
    behaviors().name("kson_lib.BriskSchema");
    behaviors().doc("Brisk schema");
    behaviors().supportGetattro();
    behaviors().supportSetattro();
    PYCXX_ADD_NOARGS_METHOD(create_record, CreateRecord, "Create new record from schema");
    PYCXX_ADD_NOARGS_METHOD(has_other_columns, HasOtherColumns, "Check other columns presence");
    PYCXX_ADD_NOARGS_METHOD(__copy__, CopySchema, "Copy");
    PYCXX_ADD_NOARGS_METHOD(get_field_names, GetFieldNames, "Return field names");
    PYCXX_ADD_VARARGS_METHOD(__deepcopy__, DeepCopySchema, "Deepcopy");
    behaviors().readyType();
}

Py::Object TBriskSchemaPython::CreateRecord()
{
    // Passing this very object along makes get_schema on the record return it, not a copy.
    return TBriskRecordPython::Create(self(), Schema_->CreateNewRecord());
}

Py::Object TBriskSchemaPython::HasOtherColumns()
{
    return Py::Boolean(Schema_->HasOtherColumns());
}

Py::Object TBriskSchemaPython::CopySchema()
{
    Py::Callable type(Py::PythonClass<TBriskSchemaPython>::type());
    Py::Tuple args(1);
    args[0] = self();
    // Calls the type with this object as its one argument, which leads to the copy form in
    // Construct.
    return type.apply(args);
}

Py::Object TBriskSchemaPython::DeepCopySchema(const Py::Tuple& /*args*/)
{
    return CopySchema();
}

// Lists dense names and then sparse ones, so a name's position in the list equals its field index
// in a record. Names of other columns are not included, and a name that is not valid UTF-8 raises
// an error.
Py::Object TBriskSchemaPython::GetFieldNames()
{
    const auto& description = Schema_->GetTableDescription();
    Py::List result;
    for (const auto* list : {&description.DenseFieldDescriptionList, &description.SparseFieldDescriptionList}) {
        for (const auto& field : *list) {
            result.append(Py::Object(CheckNew(PyUnicode_DecodeUTF8(field.Name.data(), field.Name.size(), "strict")), /*owned*/ true));
        }
    }
    return result;
}

// Returns a counted pointer, so the schema stays alive even if the Python object goes away.
TBriskSchemaPtr GetBriskSchemaObject(const Py::Object& object)
{
    return Py::PythonClassObject<TBriskSchemaPython>(object).getCxxObject()->GetSchemaObject();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
