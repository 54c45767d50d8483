#pragma once

// Helpers shared by the multi-table parser's tests and fuzz target: a consumer that
// records every call as a line of text, a fixture of three tables that together use
// every consumer operation, and a writer of rows over the unchecked Brisk writer.

#include "parser.h"

#include <library/cpp/brisk/brisk.h>

#include <util/stream/str.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace NZR::NBriskExt::NTesting {

////////////////////////////////////////////////////////////////////////////////

class TRecordingConsumer
{
public:
    std::vector<std::string> Calls;

    void OnBeginRow(uint16_t tableIndex)
    {
        Calls.push_back("begin " + std::to_string(tableIndex));
    }
    void OnEndRow()
    {
        Calls.push_back("end");
    }
    void OnEntity(uint16_t columnId)
    {
        Add("entity", "", columnId);
    }
    void OnInt64Scalar(int64_t value, uint16_t columnId)
    {
        Add("int64", std::to_string(value), columnId);
    }
    void OnUint64Scalar(uint64_t value, uint16_t columnId)
    {
        Add("uint64", std::to_string(value), columnId);
    }
    void OnDoubleScalar(double value, uint16_t columnId)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%.17g", value);
        Add("double", text, columnId);
    }
    void OnBooleanScalar(bool value, uint16_t columnId)
    {
        Add("boolean", value ? "true" : "false", columnId);
    }
    void OnStringScalar(TStringBuf value, uint16_t columnId)
    {
        Add("string", Quote(value), columnId);
    }
    void OnKsonString(TStringBuf value, uint16_t columnId)
    {
        Add("kson", Quote(value), columnId);
    }
    void OnOtherColumns(TStringBuf value)
    {
        Calls.push_back("other " + Quote(value));
    }

private:
    void Add(const char* kind, const std::string& value, uint16_t columnId)
    {
        Calls.push_back(std::string(kind) + (value.empty() ? "" : " " + value) + " @" + std::to_string(columnId));
    }

    static std::string Quote(TStringBuf value)
    {
        std::string result = "\"";
        for (unsigned char c : value) {
            if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
                result += escaped;
            } else {
                result += static_cast<char>(c);
            }
        }
        return result + "\"";
    }
};

////////////////////////////////////////////////////////////////////////////////

inline NBrisk::TBriskSchemaPtr Column(NBrisk::EWireType type, TString name = {})
{
    return NBrisk::CreateSimpleTypeSchema(type)->SetName(std::move(name));
}

inline NBrisk::TBriskSchemaPtr OptionalColumn(NBrisk::EWireType type, TString name)
{
    return NBrisk::CreateVariant8Schema({Column(NBrisk::EWireType::Nothing), Column(type)})->SetName(std::move(name));
}

// Table 0: "id" int64, "name" optional string32, "score" double, "flag" boolean,
//          "count" optional uint64, "doc" kson32.
// Table 1: "$key_switch" boolean, "$row_index" optional int64, "key" string32, then
//          sparse "a" int64, "b" string32, "c" optional double (no tag in a sparse
//          value), then other columns.
// Table 2: "$range_index" optional int64 and sparse "x" boolean only.
inline std::vector<NBrisk::TBriskSchemaPtr> FixtureSchemas()
{
    using NBrisk::EWireType;
    return {
        NBrisk::CreateTupleSchema({
            Column(EWireType::Int64, "id"),
            OptionalColumn(EWireType::String32, "name"),
            Column(EWireType::Double, "score"),
            Column(EWireType::Boolean, "flag"),
            OptionalColumn(EWireType::Uint64, "count"),
            Column(EWireType::Kson32, "doc"),
        }),
        NBrisk::CreateTupleSchema({
            Column(EWireType::Boolean, "$key_switch"),
            OptionalColumn(EWireType::Int64, "$row_index"),
            Column(EWireType::String32, "key"),
            NBrisk::CreateRepeatedVariant16Schema({
                                                      Column(EWireType::Int64, "a"),
                                                      Column(EWireType::String32, "b"),
                                                      OptionalColumn(EWireType::Double, "c"),
                                                  })
                ->SetName("$sparse_columns"),
            Column(EWireType::Kson32, "$other_columns"),
        }),
        NBrisk::CreateTupleSchema({
            OptionalColumn(EWireType::Int64, "$range_index"),
            NBrisk::CreateRepeatedVariant16Schema({Column(EWireType::Boolean, "x")})->SetName("$sparse_columns"),
        }),
    };
}

// Dense ids count up from 100 per table, sparse ids from 200, so that every id tells
// its table and field.
inline std::vector<TBriskTableColumnIds> FixtureColumnIds()
{
    return {
        {{100, 101, 102, 103, 104, 105}, {}},
        {{110, 111, 112}, {210, 211, 212}},
        {{120}, {220}},
    };
}

// The fixture's column ids over the fixture's schemas, or over others of the same shape.
template <class TConsumer>
std::unique_ptr<TBriskMultiTableParser<TConsumer>> MakeFixtureParser(
    TConsumer* consumer,
    std::vector<NBrisk::TBriskSchemaPtr> schemas = FixtureSchemas())
{
    return std::make_unique<TBriskMultiTableParser<TConsumer>>(
        consumer,
        std::move(schemas),
        FixtureColumnIds(),
        "$range_index",
        "$row_index");
}

// The bytes written by `write`.
inline std::string WriteBrisk(const std::function<void(NBrisk::TUncheckedBriskWriter&)>& write)
{
    TString result;
    TStringOutput output(result);
    NBrisk::TUncheckedBriskWriter writer(&output);
    write(writer);
    writer.Finish();
    return std::string(result);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NBriskExt::NTesting
