/*
 * Runs boolean reads over several KSON forms and string types, reducing each outcome to a string
 * so that results and error messages fit one table column, then checks that GetKsonType returns
 * the type a string was tagged with.
 */
#include <zr/zr/core/ktree/convert.h>

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

TEST(TConvertTest, BooleanOfKsonString)
{
    struct TCase
    {
        TString Kson;
        EKsonType Type;
        TString Expected;
    };
    // Strings and the integer 1 convert too, and attributes are skipped. A list fragment works
    // with exactly one item; a second one is reported by name.
    std::vector<TCase> cases{
        {"%true", EKsonType::Node, "true"},
        {"<a=1>\"false\"", EKsonType::Node, "false"},
        {"1", EKsonType::Node, "true"},
        {"%true", EKsonType::ListFragment, "true"},
        {"%true;%false", EKsonType::ListFragment, "Expected end of stream after parsing KSON, found \"boolean_value\""},
        {"%true 1", EKsonType::Node, "error"},
    };
    for (const auto& testCase : cases) {
        TString result;
        try {
            result = ConvertTo<bool>(TKsonString(testCase.Kson, testCase.Type)) ? "true" : "false";
        } catch (const TErrorException& ex) {
            // An expected "error" accepts any message; other rows compare the exact text.
            result = testCase.Expected == "error" ? "error" : ex.Error().GetMessage();
        }
        EXPECT_EQ(result, testCase.Expected) << testCase.Kson;
    }
    EXPECT_EQ(GetKsonType(TKsonString(TStringBuf("a=1"), EKsonType::MapFragment)), EKsonType::MapFragment);
    EXPECT_EQ(GetKsonType(NKson::TKsonStringBuf(TStringBuf("a=1"), EKsonType::MapFragment)), EKsonType::MapFragment);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
