#pragma once

// Untyped Brisk writing: dump_brisk writes BriskRecord objects, one Brisk stream per
// table; BriskTableSwitch objects among the records choose the table of the records
// after them. Each stream carries the rows of its table, each behind the variant16 tag 0.

#include "record.h"
#include "schema.h"

#include <zr/zr/python/common/helpers.h>

#include <library/cpp/brisk/brisk.h>

#include <optional>

namespace NZR::NPython {

////////////////////////////////////////////////////////////////////////////////

//! The body of kson_lib.dump_brisk(objects, streams, schemas, encoding="utf-8").
Py::Object DumpBrisk(Py::Tuple& args, Py::Dict& kwargs);

//! Writes the fields of one record (after its row tag) against the table schema.
void SerializeBrisk(
    const TBriskRecordPtr& record,
    NBrisk::TUncheckedBriskWriter* writer,
    const TBriskSchemaPtr& schema,
    const std::optional<TString>& encoding);

//! Writes one field value by its wire type; an optional field gets its variant8 tag.
void SerializeField(
    const NBriskExt::TFieldDescription& field,
    NBrisk::EWireType wireType,
    PyObject* value,
    bool required,
    const std::optional<TString>& encoding,
    NBrisk::TUncheckedBriskWriter* writer);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NPython
