/*
 * Checks that a wire type written to KSON is its quoted name and that both readers, from a node
 * and from a cursor, turn it back into the same type. Two helpers run one reader each and return
 * either the type's name or "error: " with the message, so one table can hold the results side by
 * side. The cursor helper also checks where the cursor is left, which decides whether a caller can
 * go on reading.
 */
#include "serialize.h"

#include <library/cpp/brisk/brisk_test_helpers.h>

#include <zr/zr/core/kson/pull_parser.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>
#include <util/system/testing/source_lines.h>

#include <gtest/gtest.h>

#include <string>

namespace NBrisk {
namespace {

using namespace NZR;
using NZR::NKTree::NTesting::Build;

////////////////////////////////////////////////////////////////////////////////

std::string ErrorText(const std::exception& e)
{
    // Errors of this type give their bare message. Other exceptions have just what(), where a
    // source line number may appear, so it is masked to keep expectations stable.
    if (const auto* error = dynamic_cast<const TErrorException*>(&e)) {
        return error->Error().GetMessage();
    }
    return ::NTesting::MaskSourceLines(e.what());
}

// The wire type's name, or "error: " and the message.
std::string ReadFromNode(TStringBuf kson)
{
    try {
        EWireType type = EWireType::Nothing;
        Deserialize(type, Build(kson));
        return std::string(ToString(type));
    } catch (const std::exception& e) {
        return "error: " + ErrorText(e);
    }
}

// The same from a cursor over a list fragment holding `kson` and then 7; the reader must
// leave the cursor on the 7.
std::string ReadFromCursor(TStringBuf kson)
{
    // For <a=1>int64 the parser sees <a=1>int64;7. The string is kept in a variable because the
    // memory stream reads from it without copying.
    const TString text = TString(kson) + ";7";
    TMemoryInput input(text.data(), text.size());
    NKson::TKsonPullParser parser(&input, NKson::EKsonType::ListFragment);
    NKson::TKsonPullParserCursor cursor(&parser);
    // Moves past the start of the list fragment, so that the reader begins at the value itself.
    cursor.TryConsumeFragmentStart();
    try {
        EWireType type = EWireType::Nothing;
        Deserialize(type, &cursor);
        // Reached only when the read succeeds; after an error the cursor's position is not
        // checked.
        EXPECT_EQ(cursor->GetType(), NKson::EKsonItemType::Int64Value) << kson;
        return std::string(ToString(type));
    } catch (const std::exception& e) {
        return "error: " + ErrorText(e);
    }
}

////////////////////////////////////////////////////////////////////////////////

TEST(TBriskWireTypeKsonTest, EveryTypeWritesItsNameAndReadsBack)
{
    // Assumes that wire types are numbered 0 to 19 in the order of WireTypeNames; a new type needs
    // both this bound and that table extended.
    for (int number = 0; number < 20; ++number) {
        const auto type = static_cast<EWireType>(number);
        TStringStream output;
        NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
        Serialize(type, &writer);
        // The writer may still hold buffered text, so it is flushed before the output is read.
        writer.Flush();
        EXPECT_EQ(output.Str(), "\"" + TString(NTesting::WireTypeNames[number]) + "\"");

        // The readers get the writer's own output, quotes included; the table in the next test
        // covers unquoted names.
        EXPECT_EQ(ReadFromNode(output.Str()), NTesting::WireTypeNames[number]);
        EXPECT_EQ(ReadFromCursor(output.Str()), NTesting::WireTypeNames[number]);
    }
}

TEST(TBriskWireTypeKsonTest, ReadFromNodeAndCursor)
{
    // An unknown name gives the same text from both readers, because each passes the string to
    // FromString. Names must match exactly: "Tuple", an empty string and " int64" are all refused.
    const auto unknownName = [](const std::string& name) {
        return "error: " + NTesting::UnknownWireTypeError(name);
    };
    const struct
    {
        TStringBuf Input;
        std::string Node;
        std::string Cursor;
    } cases[] = {
        {"repeated_variant16", "repeated_variant16", "repeated_variant16"},
        // Attributes are ignored by the node form and skipped by the cursor form.
        {"<a=1>int64", "int64", "int64"},
        {"Tuple", unknownName("Tuple"), unknownName("Tuple")},
        {"\"\"", unknownName(""), unknownName("")},
        {"\" int64\"", unknownName(" int64"), unknownName(" int64")},
        {"4",
            "error: Cannot deserialize Brisk wire type from \"int64\" node, expected \"string\"",
            "error: Cannot parse \"Brisk wire type\"; expected \"string_value\", actual \"int64_value\""},
        {"#",
            "error: Cannot deserialize Brisk wire type from \"entity\" node, expected \"string\"",
            "error: Cannot parse \"Brisk wire type\"; expected \"string_value\", actual \"entity_value\""},
        {"[int64]",
            "error: Cannot deserialize Brisk wire type from \"list\" node, expected \"string\"",
            "error: Cannot parse \"Brisk wire type\"; expected \"string_value\", actual \"begin_list\""},
        {"{wire_type=int64}",
            "error: Cannot deserialize Brisk wire type from \"map\" node, expected \"string\"",
            "error: Cannot parse \"Brisk wire type\"; expected \"string_value\", actual \"begin_map\""},
        {"%true",
            "error: Cannot deserialize Brisk wire type from \"boolean\" node, expected \"string\"",
            "error: Cannot parse \"Brisk wire type\"; expected \"string_value\", actual \"boolean_value\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadFromNode(c.Input), c.Node) << c.Input;
        EXPECT_EQ(ReadFromCursor(c.Input), c.Cursor) << c.Input;
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NBrisk
