// KSON through JSON text and back under the mapping options, and the same text read by
// Python's json module (Debian's interpreter), which must see the same values.

#include <zr/zr/core/json/json_parser.h>
#include <zr/zr/core/json/json_test_helpers.h>
#include <zr/zr/core/json/json_writer.h>

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/tree_builder.h>
#include <zr/zr/core/ktree/tree_visitor.h>

#include <library/cpp/blockcodecs/codecs/testing/codec_testing.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>
#include <util/system/testing/scratch_dir.h>

#include <gtest/gtest.h>

namespace NZR::NJson {
namespace {

using namespace NKson;
using NBlockCodecs::NTesting::ReadFile;
using NBlockCodecs::NTesting::Shell;
using NBlockCodecs::NTesting::WriteFile;
using ::NTesting::TScratchDir;

////////////////////////////////////////////////////////////////////////////////

// Text KSON with map keys sorted at every level, for comparing values whatever the order
// of their keys.
TString Canonical(TStringBuf kson)
{
    auto builder = NKTree::CreateBuilderFromFactory(NKTree::GetEphemeralNodeFactory(false));
    builder->BeginTree();
    ParseKsonStringBuffer(kson, EKsonType::Node, builder.get());
    TString text;
    TStringOutput output(text);
    TKsonWriter writer(&output, EKsonFormat::Text);
    NKTree::VisitTree(builder->EndTree(), &writer, /*sortedKeys*/ true);
    return text;
}

TString ToJson(TStringBuf kson, const TJsonFormatConfigPtr& config)
{
    TString json;
    TStringOutput output(json);
    auto consumer = CreateJsonConsumer(&output, EKsonType::Node, config);
    ParseKsonStringBuffer(kson, EKsonType::Node, consumer.get());
    consumer->Flush();
    return json;
}

TString FromJson(TStringBuf json, const TJsonFormatConfigPtr& config)
{
    TString kson;
    TStringOutput output(kson);
    TKsonWriter writer(&output, EKsonFormat::Text);
    TMemoryInput input(json.data(), json.size());
    ParseJson(&input, &writer, config, EKsonType::Node);
    return kson;
}

const TStringBuf Documents[] = {
    "{a=1; b=[2; 3.5; %true; #; \"x\"]; c={}; d=[]}",
    "18446744073709551615u",
    "-9223372036854775808",
    "9223372036854775807",
    "[0.1; 1e300; -0.; 5e-324; 1e19; 123456789.125]",
    "{\"$a\"=1; \"$$b\"=2; \"$\"=3; \"a$\"=4; \"\"=5}",
    "<a=1; \"$t\"=<x=y>#>{k=<b=%false>[1; <c=2>\"s\"]}",
    "\"\\0\\x01\\n\\\"\\\\/\\x7F\\xC3\\xA9\\xFF\"",
    "{\"\\xE9\"=\"\\xD0\\x96\"}",
    "<>[]",
};

TEST(TJsonRoundTripTest, KsonThroughJsonAndBack)
{
    const std::pair<TStringBuf, TJsonFormatConfigPtr> configs[] = {
        {"on_demand", MakeConfig()},
        {"annotated", MakeConfig([](auto* config) { config->AnnotateWithTypes = true; })},
        {"pretty", MakeConfig([](auto* config) { config->Format = EJsonFormat::Pretty; })},
        {"stringified and annotated", MakeConfig([](auto* config) {
             config->Stringify = true;
             config->AnnotateWithTypes = true;
         })},
    };
    for (const auto& [name, config] : configs) {
        for (auto document : Documents) {
            auto json = ToJson(document, config);
            EXPECT_EQ(Canonical(FromJson(json, config)), Canonical(document)) << name << ": " << document << " as " << json;
        }
    }

    // Infinities by option; NaN only as a string.
    auto infinities = MakeConfig([](auto* config) { config->SupportInfinity = true; });
    EXPECT_EQ(ToJson("[%inf; %-inf]", infinities), "[inf,-inf]");
    EXPECT_EQ(FromJson("[inf,-inf]", infinities), "[%inf;%-inf;]");
    auto stringified = MakeConfig([](auto* config) {
        config->StringifyNanAndInfinity = true;
        config->AnnotateWithTypes = true;
    });
    EXPECT_EQ(ToJson("%nan", stringified), "{\"$type\":\"double\",\"$value\":\"nan\"}");
    // Small unsigned integers come back signed unless annotated.
    EXPECT_EQ(FromJson(ToJson("2u", MakeConfig()), MakeConfig()), "2");
    EXPECT_EQ(FromJson(ToJson("2u", stringified), stringified), "2u");

    // Attributes are dropped in Never mode; a string cut for its length comes back cut.
    auto never = MakeConfig([](auto* config) { config->AttributesMode = EJsonAttributesMode::Never; });
    EXPECT_EQ(FromJson(ToJson("<a=1>{\"$k\"=2}", never), never), "{\"$$k\"=2;}");
    auto cut = MakeConfig([](auto* config) { config->StringLengthLimit = 2; });
    EXPECT_EQ(FromJson(ToJson("abc", cut), cut), "\"ab\"");
}

// The deepest JSON the writer writes is read back whole; neither writes nor reads one
// level more, and both name the same limit.
TEST(TJsonRoundTripTest, WriterAndParserShareTheNestingLimit)
{
    auto writeNested = [](int depth) {
        TString json;
        TStringOutput output(json);
        auto writer = CreateJsonWriter(&output);
        for (int level = 0; level < depth; ++level) {
            if (level > 0) {
                writer->OnListItem();
            }
            writer->OnBeginList();
        }
        for (int level = 0; level < depth; ++level) {
            writer->OnEndList();
        }
        writer->Flush();
        return json;
    };

    // The text of the tokenizer's error, up to its first line feed.
    auto readNested = [](const TString& json, const TJsonFormatConfigPtr& config) -> TString {
        TString kson;
        TStringOutput output(kson);
        TKsonWriter writer(&output, EKsonFormat::Binary);
        TMemoryInput input(json.data(), json.size());
        try {
            ParseJson(&input, &writer, config, EKsonType::Node);
        } catch (const TErrorException& ex) {
            auto text = ex.Error().InnerErrors().at(0).GetMessage();
            return text.substr(0, text.find('\n'));
        }
        return "read";
    };

    auto json = writeNested(256);
    EXPECT_EQ(json, TString(256, '[') + TString(256, ']'));
    auto deeper = TString(257, '[') + TString(257, ']');
    for (const auto& config : {MakeConfig(), MakeConfig([](auto* config) { config->Plain = true; })}) {
        EXPECT_EQ(readNested(json, config), "read");
        EXPECT_EQ(readNested(deeper, config), "parse error: nesting of arrays and objects deeper than 256 levels");
    }

    try {
        writeNested(257);
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "JSON maximal depth exceeded 256");
    }
}

TEST(TJsonRoundTripTest, PythonReadsTheTextBack)
{
    TScratchDir dir;
    TString lines;
    for (auto document : Documents) {
        lines += ToJson(document, MakeConfig());
        lines += "\n";
    }
    WriteFile(dir.File("ours.jsonl"), lines);

    // Python re-encodes every value it read in its own way (ASCII escapes, shortest
    // floats); reading that back must give the values written.
    const std::string script =
        "import json, sys\n"
        "with open(sys.argv[1], encoding='utf-8') as source, open(sys.argv[2], 'w') as target:\n"
        "    for line in source:\n"
        "        target.write(json.dumps(json.loads(line)) + '\\n')\n";
    WriteFile(dir.File("readback.py"), script);
    ASSERT_EQ(Shell(std::string(K_PYTHON_EXECUTABLE) + " " + dir.File("readback.py") + " " + dir.File("ours.jsonl") + " " + dir.File("python.jsonl")), 0);

    auto python = ReadFile(dir.File("python.jsonl"));
    TStringBuf rest = python;
    for (auto document : Documents) {
        auto line = rest.NextTok('\n');
        EXPECT_EQ(Canonical(FromJson(line, MakeConfig())), Canonical(document)) << document << " read by Python as " << line;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NJson
