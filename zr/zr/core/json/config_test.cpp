/*
 * Checks how a JSON format config gets its defaults, how it is saved, and how it is loaded from
 * KSON text. The table test sends each input through both the node loader and the cursor loader,
 * then compares either the saved result or the full error text. The last test splits loading from
 * postprocessing, to show which of the two rejects contradictory infinity settings.
 */
#include <zr/zr/core/json/config.h>

#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <gtest/gtest.h>

namespace NZR::NJson {
namespace {

using namespace NKTree::NTesting;

////////////////////////////////////////////////////////////////////////////////

constexpr TStringBuf DefaultSaved =
    "{annotate_with_types=%false;attributes_mode=on_demand;buffer_size=16384;encode_utf8=%true;format=text;"
    "plain=%false;skip_null_values=%false;stringify=%false;stringify_nan_and_infinity=%false;support_infinity=%false}";

TEST(TJsonFormatConfigTest, Defaults)
{
    auto config = New<TJsonFormatConfig>();
    EXPECT_EQ(EJsonFormat::Text, config->Format);
    EXPECT_EQ(EJsonAttributesMode::OnDemand, config->AttributesMode);
    EXPECT_FALSE(config->Plain);
    EXPECT_TRUE(config->EncodeUtf8);
    EXPECT_EQ(268435456, config->MemoryLimit);
    // False means that no limit is set, which differs from a limit of 0: LoadTable expects a
    // loaded 0 to be saved again.
    EXPECT_FALSE(config->StringLengthLimit);
    EXPECT_EQ(16384, config->BufferSize);

    // Saved with its keys in byte order; the unset limit is left out.
    EXPECT_EQ(Text(Build(DefaultSaved)), SavedText(*config));
    config->StringLengthLimit = 100;
    auto saved = SavedText(*config);
    EXPECT_EQ(Text(Build(
                  "{annotate_with_types=%false;attributes_mode=on_demand;buffer_size=16384;encode_utf8=%true;"
                  "format=text;plain=%false;skip_null_values=%false;string_length_limit=100;stringify=%false;"
                  "stringify_nan_and_infinity=%false;support_infinity=%false}")),
        saved);
    EXPECT_LT(saved.find("skip_null_values"), saved.find("string_length_limit"));
    // In byte order '_' (0x5F) sorts before 'i' (0x69), hence this order after the common
    // "string". The quotes in the search keep it from matching "stringify_nan_and_infinity".
    EXPECT_LT(saved.find("string_length_limit"), saved.find("\"stringify\""));
}

TEST(TJsonFormatConfigTest, LoadTable)
{
    struct TCase
    {
        TStringBuf Input;
        // Either a KSON map of the saved keys to check, or the whole error text beginning with
        // "error: ".
        TString Node;
        // Filled where the cursor loader words its error differently; empty means that Node holds
        // for both loaders.
        TString Cursor = {};
    };
    // An unknown key (indent) is dropped, # leaves the limit unset, and 0 and -1 are accepted as
    // they are. 4294967296 is 2^32, too large for buffer_size. "onDemand" gets a spelling hint,
    // while "ondemand" gets a plain parse error.
    const std::vector<TCase> cases = {
        {"{}", TString(DefaultSaved)},
        {"{format=pretty;attributes_mode=never}", "{format=pretty;attributes_mode=never}"},
        {"{attributes_mode=on_demand;indent=4}", "{attributes_mode=on_demand}"},
        {"{string_length_limit=#}", TString(DefaultSaved)},
        {"{string_length_limit=0;buffer_size=-1}", "{string_length_limit=0;buffer_size=-1}"},
        {"{skip_null_values=%true;support_infinity=%true}", "{skip_null_values=%true;support_infinity=%true}"},
        {"{stringify_nan_and_infinity=%true}", "{stringify_nan_and_infinity=%true}"},
        {"{support_infinity=%true;stringify_nan_and_infinity=%true}",
            "error: Postprocess failed at root => \"support_infinity\" and \"stringify_nan_and_infinity\" cannot be "
            "specified simultaneously"},
        {"{format=Pretty}",
            "error: Error reading parameter /format => Enum value \"Pretty\" is not in a proper underscore case; did "
            "you mean \"pretty\"?"},
        {"{attributes_mode=onDemand}",
            "error: Error reading parameter /attributes_mode => Enum value \"onDemand\" is not in a proper underscore "
            "case; did you mean \"on_demand\"?"},
        {"{attributes_mode=ondemand}",
            "error: Error reading parameter /attributes_mode => Error parsing EJsonAttributesMode value \"ondemand\""},
        {"{format=1}",
            "error: Error reading parameter /format => Node /format has invalid type: expected one of {\"string\"}, "
            "actual \"int64\"",
            "error: Error reading parameter /format => Cannot parse \"enum\"; expected \"string_value\", actual "
            "\"int64_value\""},
        {"{buffer_size=4294967296}", "error: Error reading parameter /buffer_size => Argument value 4294967296 is out of expected range"},
        {"{plain=yes}", "error: Error reading parameter /plain => Error parsing boolean value \"yes\""},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            const auto& expected = loader == ELoader::Cursor && !testCase.Cursor.empty() ? testCase.Cursor : testCase.Node;
            // A fresh config for each loader, so that nothing set by the first load can hide a
            // failure of the second.
            auto config = New<TJsonFormatConfig>();
            auto result = TryLoad(loader, *config, testCase.Input);
            if (expected.StartsWith("error: ")) {
                EXPECT_EQ(expected, result) << LoaderName(loader) << " " << testCase.Input;
                continue;
            }
            auto savedMap = Build(result)->AsMap();
            // Just the keys named in the expectation are compared, so a case lists what its input
            // changes and not all the defaults.
            for (const auto& [key, value] : Build(expected)->AsMap()->GetChildren()) {
                auto saved = savedMap->FindChild(key);
                EXPECT_TRUE(saved && NKTree::AreNodesEqual(saved, value)) << LoaderName(loader) << " " << testCase.Input << ": " << key << " in " << result;
            }
            // Ten keys are saved by default and the limit, once set, is the eleventh. The count
            // catches a surplus or lost key that the loop above does not look for, such as indent.
            EXPECT_EQ(static_cast<int>(savedMap->GetChildCount()), expected.Contains("string_length_limit") ? 11 : 10) << result;
        }
    }
}

TEST(TJsonFormatConfigTest, ContradictionIsFoundOnlyByPostprocess)
{
    auto config = New<TJsonFormatConfig>();
    // With postprocessing held back the load succeeds and keeps both flags, though together they
    // are not allowed.
    LoadWith(ELoader::Node, *config, "{support_infinity=%true;stringify_nan_and_infinity=%true}", /*postprocess*/ false);
    EXPECT_TRUE(config->SupportInfinity);
    EXPECT_TRUE(config->StringifyNanAndInfinity);
    try {
        config->Postprocess("/json_format");
        // Reached only if Postprocess did not throw; without this line the test would then pass
        // silently.
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(
            "Postprocess failed at /json_format => \"support_infinity\" and \"stringify_nan_and_infinity\" cannot be "
            "specified simultaneously",
            Describe(ex.Error()));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NJson
