/*
 * Checks the logging enums, the rule, writer and log manager configurations, and the stderr
 * presets against literal texts and values. Most tests walk a table of cases, and the loading
 * tests feed each input through both a node tree and a pull-parser cursor, so the two paths are
 * held to the same result or to a difference spelled out in the test. Saved forms are compared as
 * text with fixtures parsed from literals. The preset test changes environment variables of the
 * whole process, so it does so through a scope guard and needs no other thread to use the
 * environment meanwhile.
 */
#include <zr/zr/core/logging/config.h>

#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <library/cpp/zr/exception/exception.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace NZR::NLogging {
namespace {

using namespace NKTree::NTesting;
using NKTree::INodePtr;

////////////////////////////////////////////////////////////////////////////////

// The result of reading the text as E from a string node and from the cursor (they must
// agree), or the error's messages.
template <class E>
TString ReadEnum(TStringBuf text)
{
    // The text goes between the quotes unescaped, so it must hold no quote or backslash. Quoting
    // is also what lets the empty text arrive as a string value.
    auto kson = TString("\"") + text + "\"";
    TString byNode;
    // Each path has its own try block, so an error on the first still lets the second run and be
    // compared with it.
    try {
        E value{};
        NKTree::Deserialize(value, Build(kson));
        byNode = FormatEnum(value);
    } catch (const std::exception& ex) {
        byNode = TString("error: ") + ex.what();
    }
    TString byCursor;
    try {
        // The parser is given the input's address and the cursor the parser's, and the input reads
        // the bytes of kson; the order of declaration keeps each alive for the one that uses it.
        TMemoryInput input(kson.data(), kson.size());
        NKson::TKsonPullParser parser(&input, NKson::EKsonType::Node);
        NKson::TKsonPullParserCursor cursor(&parser);
        E value{};
        NKson::Deserialize(value, &cursor);
        byCursor = FormatEnum(value);
    } catch (const std::exception& ex) {
        byCursor = TString("error: ") + ex.what();
    }
    // Has to be EXPECT: a failing ASSERT returns without a value, which doesn't compile in a
    // function that returns TString.
    EXPECT_EQ(byNode, byCursor) << text;
    return byNode;
}

// Takes one text per enum value, in order of declaration, and pairs them by position. Each pair is
// checked in both directions, through formatting and parsing as well as through both readers of
// ReadEnum.
template <class E>
void ExpectRoundTrips(const std::vector<TStringBuf>& texts)
{
    const auto& values = TEnumTraits<E>::GetDomainValues();
    // Stops before texts could be indexed past its end. The ASSERT leaves only this helper, so the
    // calling test goes on with its next enum.
    ASSERT_EQ(texts.size(), values.size()) << TEnumTraits<E>::GetTypeName();
    for (size_t index = 0; index < values.size(); ++index) {
        auto value = values[index];
        EXPECT_EQ(texts[index], FormatEnum(value));
        EXPECT_EQ(value, ParseEnum<E>(texts[index]));
        EXPECT_EQ(texts[index], ReadEnum<E>(texts[index]));
        // Pins the numbers as well as the texts: they run from 0 without gaps, so "warning" must
        // be 4. The level range of a rule compares these values, and a reordered enum would change
        // what it accepts.
        EXPECT_EQ(static_cast<int>(index), static_cast<int>(value)) << texts[index];

        // Saved as one string scalar holding the text.
        auto node = NKTree::ConvertToNode(value, NKTree::GetEphemeralNodeFactory(false));
        // Reads the node as a string, so a value saved as a number wouldn't pass.
        EXPECT_EQ(texts[index], node->AsString()->GetValue());
    }
}

TEST(TLoggingEnumTest, TextFormsRoundTrip)
{
    // The bounds "minimum" and "maximum" are ordinary values of the domain and have to be listed
    // along with the real levels.
    ExpectRoundTrips<ELogLevel>({"minimum", "trace", "debug", "info", "warning", "error", "alert", "fatal", "maximum"});
    ExpectRoundTrips<ELogFamily>({"plain_text", "structured"});
    ExpectRoundTrips<ELogFormat>({"plain_text", "json", "structured", "kson"});
    ExpectRoundTrips<ECompressionMethod>({"gzip", "zstd"});

    // The type name is part of the message for an unknown value, as in "Error parsing ELogLevel
    // value", so renaming an enum changes error texts.
    EXPECT_EQ("ELogLevel", TEnumTraits<ELogLevel>::GetTypeName());
    EXPECT_EQ("ELogFamily", TEnumTraits<ELogFamily>::GetTypeName());
    EXPECT_EQ("ELogFormat", TEnumTraits<ELogFormat>::GetTypeName());
    EXPECT_EQ("ECompressionMethod", TEnumTraits<ECompressionMethod>::GetTypeName());
}

// Tells two failures apart: a text in the wrong letter form gets a suggestion, while a well-formed
// but unknown one, such as "plaintext", is only reported as unparsable. Values outside the enum
// are formatted as the type name with the number.
TEST(TLoggingEnumTest, MalformedTexts)
{
    struct TCase
    {
        // A callable hides the enum type, so calls of ReadEnum for different enums and plain
        // formatting calls fit in one table. Nothing is evaluated until the loop calls it.
        std::function<TString()> Read;
        TString Expected;
    };
    // The suggestion is a mechanical rewrite and not a search for the nearest value: each capital
    // starts a new word, which turns "INFO" into "i_n_f_o", itself no valid level.
    const std::vector<TCase> cases = {
        {[] { return ReadEnum<ELogLevel>("Info"); },
            "error: Enum value \"Info\" is not in a proper underscore case; did you mean \"info\"?"},
        {[] { return ReadEnum<ELogLevel>("INFO"); },
            "error: Enum value \"INFO\" is not in a proper underscore case; did you mean \"i_n_f_o\"?"},
        {[] { return ReadEnum<ELogFormat>("plaintext"); }, "error: Error parsing ELogFormat value \"plaintext\""},
        {[] { return ReadEnum<ECompressionMethod>("_gzip"); },
            "error: Enum value \"_gzip\" is not in a proper underscore case; did you mean \"gzip\"?"},
        {[] { return ReadEnum<ECompressionMethod>("gzip_"); },
            "error: Enum value \"gzip_\" is not in a proper underscore case; did you mean \"gzip\"?"},
        {[] { return ReadEnum<ELogFormat>("plain__text"); },
            "error: Enum value \"plain__text\" is not in a proper underscore case; did you mean \"plain_text\"?"},
        {[] { return ReadEnum<ECompressionMethod>(""); }, "error: Error parsing ECompressionMethod value \"\""},
        {[] { return ReadEnum<ELogFamily>("json"); }, "error: Error parsing ELogFamily value \"json\""},
        {[] { return FormatEnum(static_cast<ELogFormat>(7)); }, "ELogFormat(7)"},
        {[] { return FormatEnum(static_cast<ECompressionMethod>(-1)); }, "ECompressionMethod(-1)"},
        {[] { return Format("%v %Qlv %lv", ELogFamily::PlainText, ELogFamily::Structured, ELogLevel::Warning); },
            "PlainText \"structured\" warning"},
    };
    for (size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(cases[index].Expected, cases[index].Read()) << "case " << index;
    }

    // The level parser of the environment takes the literal as declared.
    EXPECT_EQ(ELogLevel::Warning, TEnumTraits<ELogLevel>::FromString("Warning"));
    // The declared literal and the underscore text are separate spellings. FromString knows only
    // the first, which is why the environment value is brought to title case before it is parsed.
    EXPECT_THROW(TEnumTraits<ELogLevel>::FromString("warning"), TSimpleException);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TRuleConfigTest, IsApplicable)
{
    // The family is left at its plain-text default, and Rpc stands in both lists so that the
    // precedence of exclusion can be seen.
    auto rule = ConvertTo<TRuleConfigPtr>(Build("{writers=[w];min_level=info;max_level=error;include_categories=[Bus;Rpc];exclude_categories=[Rpc]}"));
    struct TCase
    {
        TStringBuf Category;
        ELogLevel Level;
        ELogFamily Family;
        bool Expected;
    };
    // Info and Error are the ends of the range and must pass; Debug and Alert are their nearest
    // neighbours outside it and must not. The lowercase "bus" shows that categories are compared
    // by exact case.
    const std::vector<TCase> cases = {
        {"Bus", ELogLevel::Info, ELogFamily::PlainText, true},
        {"Bus", ELogLevel::Warning, ELogFamily::PlainText, true},
        {"Bus", ELogLevel::Error, ELogFamily::PlainText, true},
        {"Bus", ELogLevel::Debug, ELogFamily::PlainText, false},
        {"Bus", ELogLevel::Alert, ELogFamily::PlainText, false},
        {"Bus", ELogLevel::Info, ELogFamily::Structured, false},
        {"bus", ELogLevel::Info, ELogFamily::PlainText, false},
        // Excluded wins over included.
        {"Rpc", ELogLevel::Info, ELogFamily::PlainText, false},
        {"Other", ELogLevel::Info, ELogFamily::PlainText, false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(testCase.Expected, rule->IsApplicable(testCase.Category, testCase.Level, testCase.Family))
            << testCase.Category << " " << FormatEnum(testCase.Level) << " " << FormatEnum(testCase.Family);
    }
    // The overload without a level must give the same verdict on categories, with exclusion again
    // winning for Rpc.
    EXPECT_TRUE(rule->IsApplicable("Bus", ELogFamily::PlainText));
    EXPECT_FALSE(rule->IsApplicable("Rpc", ELogFamily::PlainText));
}

TEST(TRuleConfigTest, CategoriesLevelsAndFamily)
{
    struct TCase
    {
        TStringBuf Input;
        // Applicable to (category A, every level, plain text) / (category A, structured).
        bool PlainText;
        bool Structured;
    };
    // The entity `#` leaves the optional unset and so behaves like a missing key, while `[]` makes
    // a set that is present but empty and shuts out every category. The last two inputs differ
    // only in using the key or its alias.
    const std::vector<TCase> cases = {
        {"{writers=[w]}", true, false},
        {"{writers=[w];include_categories=#}", true, false},
        {"{writers=[w];include_categories=[]}", false, false},
        {"{writers=[w];exclude_categories=[A]}", false, false},
        {"{writers=[w];family=structured}", false, true},
        {"{writers=[w];message_format=structured}", false, true},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            // A fresh object for each loader, so that values left by the first load can't make the
            // second one pass.
            auto rule = New<TRuleConfig>();
            LoadWith(loader, *rule, testCase.Input);
            // Includes Minimum and Maximum themselves, so the default range is shown to cover the
            // whole enum and the expected value needs no level.
            for (auto level : TEnumTraits<ELogLevel>::GetDomainValues()) {
                EXPECT_EQ(testCase.PlainText, rule->IsApplicable("A", level, ELogFamily::PlainText)) << testCase.Input;
                EXPECT_EQ(testCase.Structured, rule->IsApplicable("A", level, ELogFamily::Structured)) << testCase.Input;
            }
        }
    }

    // A minimum above the maximum applies to no level.
    auto rule = New<TRuleConfig>();
    // The load succeeds, since no check compares the two bounds. A level would have to be at least
    // error (5) and at most debug (2), so none qualifies.
    LoadWith(ELoader::Node, *rule, "{writers=[w];min_level=error;max_level=debug}");
    for (auto level : TEnumTraits<ELogLevel>::GetDomainValues()) {
        EXPECT_FALSE(rule->IsApplicable("A", level, ELogFamily::PlainText));
    }
}

TEST(TRuleConfigTest, LoadErrors)
{
    struct TCase
    {
        TStringBuf Input;
        TString Node;
        TString Cursor = {};
    };
    // The prefix shows the stage that failed: a missing key, a value that can't be read, or a
    // check run after loading. The clash between a key and its alias names both keys instead of
    // giving a path.
    const std::vector<TCase> cases = {
        {"{}", "error: Missing required parameter /writers"},
        {"{writers=[]}", "error: Postprocess failed at /writers => Value must not be empty"},
        {"{writers=[w];min_level=verbose}", "error: Error reading parameter /min_level => Error parsing ELogLevel value \"verbose\""},
        {"{writers=[w];family=structured;message_format=plain_text}",
            "error: Different values for aliased parameters \"family\" and \"message_format\""},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            auto rule = New<TRuleConfig>();
            // A case fills in Cursor only where that loader words the error differently; when it
            // is empty, the node message is expected from both. No case of this table needs it.
            const auto& expected = loader == ELoader::Cursor && !testCase.Cursor.empty() ? testCase.Cursor : testCase.Node;
            EXPECT_EQ(expected, TryLoad(loader, *rule, testCase.Input)) << LoaderName(loader) << " " << testCase.Input;
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

TEST(TLogWriterConfigTest, FormatsFamiliesAndSystemMessages)
{
    struct TCase
    {
        TStringBuf Input;
        ELogFormat Format;
        ELogFamily Family;
        bool SystemMessages;
    };
    // An explicit value for system messages wins over the family in both directions, and `#` falls
    // back to the family like a missing key. Input "structured" is expected back as Json, which
    // shows that the postprocessor has run. In the file case, level 100 passes because this class
    // doesn't register the key.
    const std::vector<TCase> cases = {
        {"{type=stderr}", ELogFormat::PlainText, ELogFamily::PlainText, true},
        {"{type=stderr;enable_system_messages=%false}", ELogFormat::PlainText, ELogFamily::PlainText, false},
        {"{type=stderr;enable_system_messages=#}", ELogFormat::PlainText, ELogFamily::PlainText, true},
        {"{type=x;format=structured}", ELogFormat::Json, ELogFamily::Structured, false},
        {"{type=x;format=structured;enable_system_messages=%true}", ELogFormat::Json, ELogFamily::Structured, true},
        {"{type=x;format=structured;enable_control_messages=%true}", ELogFormat::Json, ELogFamily::Structured, true},
        {"{type=x;accepted_message_format=json}", ELogFormat::Json, ELogFamily::Structured, false},
        {"{type=x;format=kson}", ELogFormat::Kson, ELogFamily::Structured, false},
        // The keys of a file writer are not this class's concern.
        {"{type=file;file_name=\"/tmp/x\";compression_level=100}", ELogFormat::PlainText, ELogFamily::PlainText, true},
    };
    // Format is read from the field while the other two are computed from it, so a wrong format
    // usually shows up in more than one of the expectations.
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            auto config = New<TLogWriterConfig>();
            LoadWith(loader, *config, testCase.Input);
            EXPECT_EQ(testCase.Format, config->Format) << testCase.Input;
            EXPECT_EQ(testCase.Family, config->GetFamily()) << testCase.Input;
            EXPECT_EQ(testCase.SystemMessages, config->AreSystemMessagesEnabled()) << testCase.Input;
        }
    }

    auto config = ConvertTo<TLogWriterConfigPtr>(Build("{type=stderr}"));
    EXPECT_EQ("stderr", config->Type);
    EXPECT_FALSE(config->EnableSourceLocation);
    EXPECT_FALSE(config->RateLimit);
    EXPECT_TRUE(config->CommonFields.empty());
    // No json_format key leaves the pointer null; the object isn't created with defaults.
    EXPECT_FALSE(config->JsonFormat);
    // Optionals without a value and the null json_format are left out when saving, so rate_limit,
    // enable_system_messages and json_format don't appear, while keys with plain defaults do.
    EXPECT_EQ(Text(Build("{common_fields={};enable_source_location=%false;format=plain_text;type=stderr}")), SavedText(*config));

    // The host field carries an attribute, to show that common fields are kept as whole nodes and
    // not reduced to their values.
    config = ConvertTo<TLogWriterConfigPtr>(Build("{type=x;rate_limit=100;common_fields={host=<a=1>h;n=[1]};json_format={format=pretty}}"));
    EXPECT_EQ(100, config->RateLimit);
    EXPECT_EQ(Text(Build("<a=1>h")), Text(config->CommonFields.at("host")));
    ASSERT_TRUE(config->JsonFormat);
    EXPECT_EQ(NJson::EJsonFormat::Pretty, config->JsonFormat->Format);
    // The input set only the format inside json_format, yet the saved text lists all its options:
    // a nested object is saved with its defaults filled in.
    EXPECT_EQ(Text(Build("{common_fields={host=<a=1>h;n=[1]};enable_source_location=%false;format=plain_text;"
                         "json_format={annotate_with_types=%false;attributes_mode=on_demand;buffer_size=16384;"
                         "encode_utf8=%true;format=pretty;plain=%false;skip_null_values=%false;stringify=%false;"
                         "stringify_nan_and_infinity=%false;support_infinity=%false};rate_limit=100;type=x}")),
        SavedText(*config));
}

TEST(TLogWriterConfigTest, LoadErrors)
{
    struct TCase
    {
        TStringBuf Input;
        TString Node;
        TString Cursor = {};
    };
    // An error inside json_format is reported under the nested path, whether it comes from reading
    // a key or from that object's own check. In the last case the loaders differ: the node loader
    // names the path and the node types, the cursor the parser events it expected and met.
    const std::vector<TCase> cases = {
        {"{format=json}", "error: Missing required parameter /type"},
        {"{type=x;format=json;accepted_message_format=kson}",
            "error: Different values for aliased parameters \"format\" and \"accepted_message_format\""},
        {"{type=x;enable_system_messages=%true;enable_control_messages=%false}",
            "error: Different values for aliased parameters \"enable_system_messages\" and \"enable_control_messages\""},
        {"{type=x;format=PlainText}",
            "error: Error reading parameter /format => Enum value \"PlainText\" is not in a proper underscore case; did "
            "you mean \"plain_text\"?"},
        {"{type=x;json_format={support_infinity=%true;stringify_nan_and_infinity=%true}}",
            "error: Postprocess failed at /json_format => \"support_infinity\" and \"stringify_nan_and_infinity\" cannot "
            "be specified simultaneously"},
        {"{type=x;json_format={format=x}}", "error: Error reading parameter /json_format/format => Error parsing EJsonFormat value \"x\""},
        {"{type=x;json_format=[]}",
            "error: Node /json_format has invalid type: expected \"map\", actual \"list\"",
            "error: Cannot parse \"map\"; expected \"begin_map\", actual \"begin_list\""},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            auto config = New<TLogWriterConfig>();
            // Falls back to the node message unless the case lists a separate one for the cursor.
            const auto& expected = loader == ELoader::Cursor && !testCase.Cursor.empty() ? testCase.Cursor : testCase.Node;
            EXPECT_EQ(expected, TryLoad(loader, *config, testCase.Input)) << LoaderName(loader) << " " << testCase.Input;
        }
    }
}

TEST(TFileLogWriterConfigTest, CompressionLevels)
{
    // Both errors are placed at the root, not at /compression_level, because the check belongs to
    // the object and involves two of its keys.
    const auto gzipError = TString("error: Postprocess failed at root => Invalid \"compression_level\" attribute for \"gzip\" compression method");
    const auto zstdError = TString("error: Postprocess failed at root => Invalid \"compression_level\" attribute for \"zstd\" compression method");
    struct TCase
    {
        TStringBuf Input;
        TString Expected;
    };
    // A case expects either a whole error text or a map of keys to look for in the saved form. The
    // levels sit on both sides of each limit: 0 and 9 against -1 and 10 for gzip, 22 against 23
    // for zstd. A method given as the number 1 is refused although Zstd has that value, since
    // enums are read from strings only.
    const std::vector<TCase> cases = {
        {"{file_name=f}", "{file_name=f;enable_compression=%false;compression_method=gzip;compression_level=6}"},
        {"{file_name=f;compression_level=0}", "{compression_level=0}"},
        {"{file_name=f;compression_level=9;enable_compression=%true}", "{compression_level=9;enable_compression=%true}"},
        {"{file_name=f;compression_level=-1}", gzipError},
        {"{file_name=f;compression_level=10}", gzipError},
        // The level is checked whether or not compression is on.
        {"{file_name=f;compression_level=10;enable_compression=%false}", gzipError},
        {"{file_name=f;compression_method=zstd;compression_level=22}", "{compression_method=zstd;compression_level=22}"},
        {"{file_name=f;compression_method=zstd;compression_level=0}", "{compression_level=0}"},
        {"{file_name=f;compression_method=zstd;compression_level=-5}", "{compression_level=-5}"},
        {"{file_name=f;compression_method=zstd;compression_level=23}", zstdError},
        {"{compression_level=1}", "error: Missing required parameter /file_name"},
        {"{file_name=f;compression_method=lz4}", "error: Error reading parameter /compression_method => Error parsing ECompressionMethod value \"lz4\""},
        {
            "{file_name=f;compression_method=1}",
            "error: Error reading parameter /compression_method => Node /compression_method has invalid type: expected "
            "one of {\"string\"}, actual \"int64\"",
        },
        // The common writer keys are not this class's concern.
        {"{type=file;format=nonsense;file_name=f}", "{file_name=f}"},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            auto config = New<TFileLogWriterConfig>();
            // Yields the saved text after a successful load and a text starting with "error: "
            // otherwise; the branches below rely on that prefix.
            auto result = TryLoad(loader, *config, testCase.Input);
            auto context = TString(LoaderName(loader)) + " " + testCase.Input;
            if (testCase.Expected.StartsWith("error: ")) {
                // For a value of the wrong type the cursor loader has its own wording, of which
                // only the beginning is compared.
                if (loader == ELoader::Cursor && testCase.Expected.Contains("invalid type")) {
                    EXPECT_TRUE(result.StartsWith("error: Error reading parameter /compression_method => Cannot parse \"enum\"")) << context << ": " << result;
                } else {
                    EXPECT_EQ(testCase.Expected, result) << context;
                }
                // An error text isn't a map, so it must not reach the comparison of keys below.
                continue;
            }
            // Leaves the test before an unexpected error text is handed to Build as if it were
            // saved output.
            ASSERT_FALSE(result.StartsWith("error: ")) << context << ": " << result;
            auto saved = Build(result)->AsMap();
            // Walks the expected keys only, so each case can name just what it is about; further
            // keys in the saved form are ignored.
            for (const auto& [key, value] : Build(testCase.Expected)->AsMap()->GetChildren()) {
                EXPECT_TRUE(NKTree::AreNodesEqual(saved->FindChild(key), value)) << context << ": " << key << " in " << result;
            }
        }
    }
    EXPECT_EQ("file", TFileLogWriterConfig::Type);
    EXPECT_EQ("stderr", TStderrLogWriterConfig::Type);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TLogManagerConfigTest, Defaults)
{
    // The object is neither loaded nor postprocessed, so the absence of the required writers and
    // rules isn't an error here and the values come from registration alone.
    auto config = New<TLogManagerConfig>();
    EXPECT_EQ(5368709120, config->MinDiskSpace);
    EXPECT_EQ(10'000'000, config->HighBacklogWatermark);
    EXPECT_EQ(1'000'000, config->LowBacklogWatermark);
    EXPECT_EQ(TDuration::Seconds(1), config->ShutdownGraceTimeout);
    EXPECT_EQ(TDuration::Zero(), config->RequestSuppressionTimeout);
    EXPECT_EQ(1.0, config->MinLoggedMessageRateToProfile);
    EXPECT_EQ(1, config->CompressionThreadCount);
    // One expectation covers all three periods: it fails as soon as any of them has a value.
    EXPECT_FALSE(config->FlushPeriod || config->WatchPeriod || config->CheckSpacePeriod);
    EXPECT_FALSE(config->EnableAnchorProfiling || config->AbortOnAlert);
    EXPECT_TRUE(config->Writers.empty() && config->Rules.empty() && config->SuppressedMessages.empty());
    EXPECT_TRUE(config->CategoryRateLimits.empty());
}

TEST(TLogManagerConfigTest, LoadTable)
{
    // "main" is of the plain-text family by default and "json" is structured through its format,
    // which gives the rules below a matching and a mismatching writer of each kind.
    const TString writers = "writers={main={type=stderr};json={type=file;format=json;file_name=f}}";
    struct TCase
    {
        TString Input;
        TString Expected;
    };
    // Covers required keys, lower bounds, and the checks between writers and rules. Unknown keys
    // are ignored, and a low watermark of 10 above a high one of 5 loads, as each is compared only
    // with 0. The rule number in a family mismatch counts from zero, so the second rule is
    // reported as 1. Errors nested in a writer keep their cause, joined by "=>".
    const std::vector<TCase> cases = {
        {"{writers={};rules=[]}", "ok"},
        {"{rules=[]}", "Missing required parameter /writers"},
        {"{writers={}}", "Missing required parameter /rules"},
        {"{writers={};rules=[];unknown_key=1;flush_period=100;trace_suppression_timeout=2000}", "ok"},
        {"{writers={};rules=[];min_disk_space=0;low_backlog_watermark=10;high_backlog_watermark=5}", "ok"},
        {"{writers={};rules=[];min_disk_space=-1}", "Postprocess failed at /min_disk_space => Expected >= 0, found -1"},
        {"{writers={};rules=[];high_backlog_watermark=-5}", "Postprocess failed at /high_backlog_watermark => Expected >= 0, found -5"},
        {"{" + writers + ";rules=[{writers=[main]};{family=structured;writers=[json]};{writers=[main]}]}", "ok"},
        {"{" + writers + ";rules=[]}", "ok"},
        {"{" + writers + ";rules=[{writers=[main;other]}]}", "Postprocess failed at root => Unknown writer \"other\""},
        {"{" + writers + ";rules=[{writers=[main]};{family=structured;writers=[main]}]}",
            "Postprocess failed at root => Writer \"main\" has family \"plain_text\" while rule 1 has family \"structured\""},
        {"{" + writers + ";rules=[{writers=[json]}]}",
            "Postprocess failed at root => Writer \"json\" has family \"structured\" while rule 0 has family \"plain_text\""},
        // A malformed writer is reported even when a rule is wrong too.
        {"{writers={bad={format=json}};rules=[{writers=[missing]}]}",
            "Postprocess failed at root => Malformed configuration of writer \"bad\" => Missing required parameter /type"},
        {"{writers={bad={type=x;format=kson;json_format={support_infinity=%true;stringify_nan_and_infinity=%true}}};rules=[]}",
            "Postprocess failed at root => Malformed configuration of writer \"bad\" => Postprocess failed at /json_format => "
            "\"support_infinity\" and \"stringify_nan_and_infinity\" cannot be specified simultaneously"},
        {"{writers={w=1};rules=[]}", "Error reading parameter /writers/w => Node /writers/w has invalid type: expected \"map\", actual \"int64\""},
        // A failing check inside a rule is reported once, with the rule's path.
        {"{" + writers + ";rules=[{writers=[main]};{writers=[]}]}", "Postprocess failed at /rules/1/writers => Value must not be empty"},
        // The largest suppression timeout that the log manager can double with its dequeue
        // period, and the next millisecond.
        {"{writers={};rules=[];request_suppression_timeout=9223372036854745u}", "ok"},
        {"{writers={};rules=[];request_suppression_timeout=9223372036854746u}",
            "Postprocess failed at root => \"request_suppression_timeout\" of 9223372036854746 ms is too large; at most "
            "9223372036854745 ms is allowed"},
    };
    for (const auto& testCase : cases) {
        for (auto loader : {ELoader::Node, ELoader::Cursor}) {
            auto config = New<TLogManagerConfig>();
            // Stays "ok" unless the load throws. Only TErrorException is caught, so an exception
            // of another kind fails the test instead of being compared.
            TString result = "ok";
            try {
                LoadWith(loader, *config, testCase.Input);
            } catch (const TErrorException& ex) {
                result = Describe(ex.Error());
            }
            // When a writer isn't a map, the cursor loader reports the failure in two steps and
            // calls the offending node the root, so its text can't be shared with the node loader.
            if (loader == ELoader::Cursor && testCase.Expected.StartsWith("Error reading parameter /writers/w")) {
                EXPECT_EQ(
                    "Error loading parameter /writers => Error reading parameter /writers/w => Root node has invalid type: "
                    "expected \"map\", actual \"int64\"",
                    result);
                continue;
            }
            EXPECT_EQ(testCase.Expected, result) << LoaderName(loader) << " " << testCase.Input;
        }
    }

    auto config = New<TLogManagerConfig>();
    // The table shows only that the alias is accepted; this checks that its value reaches the
    // field and is read as milliseconds, 2000 becoming two seconds.
    LoadWith(ELoader::Cursor, *config, "{writers={};rules=[];trace_suppression_timeout=2000}");
    EXPECT_EQ(TDuration::Seconds(2), config->RequestSuppressionTimeout);
}

////////////////////////////////////////////////////////////////////////////////

// Sets the three variables for the scope and unsets them afterwards; null leaves one unset.
class TEnvironmentGuard
{
public:
    // Handles all three variables even when an argument is null, so a value inherited from the
    // shell or left by an earlier case can't leak into the current one.
    TEnvironmentGuard(const char* level, const char* include, const char* exclude)
    {
        Set("ZR_LOG_LEVEL", level);
        Set("ZR_LOG_INCLUDE_CATEGORIES", include);
        Set("ZR_LOG_EXCLUDE_CATEGORIES", exclude);
    }

    // Also runs when a failed ASSERT returns from the test early, so the variables don't outlive
    // the case.
    ~TEnvironmentGuard()
    {
        ::unsetenv("ZR_LOG_LEVEL");
        ::unsetenv("ZR_LOG_INCLUDE_CATEGORIES");
        ::unsetenv("ZR_LOG_EXCLUDE_CATEGORIES");
    }

private:
    static void Set(const char* name, const char* value)
    {
        // setenv can't take a null value, so null serves as the sign to unset. An empty string is
        // really set, which lets the table tell an empty variable from a missing one.
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
};

// Makes the contents of a hash set comparable as text: iteration order isn't fixed, so the names
// are sorted first. The brackets make stray spaces visible, as in "[ B][A]", where the space sorts
// before the letters.
TString SortedText(const THashSet<TString>& set)
{
    std::vector<TString> elements(set.begin(), set.end());
    std::sort(elements.begin(), elements.end());
    TString result;
    for (const auto& element : elements) {
        result += "[" + element + "]";
    }
    return result;
}

TEST(TLogManagerConfigPresetTest, FromEnvironment)
{
    struct TCase
    {
        const char* Level;
        const char* Include;
        const char* Exclude;
        // "null", "error: ..." or "<level> include <categories or *> exclude <categories>".
        TString Expected;
    };
    // Without a level the categories don't matter and the result is null. The error texts show the
    // level after title casing: "verbose" is reported as "Verbose", while " debug" keeps its small
    // d because its first character is the space. Separators alone, "," or ",,", leave inclusion
    // unset, hence the "*".
    const std::vector<TCase> cases = {
        {nullptr, "A", "B", "null"},
        {"", "A", "B", "null"},
        {"warning", nullptr, nullptr, "warning include * exclude "},
        {"WARNING", nullptr, nullptr, "warning include * exclude "},
        {"Warning", "", "", "warning include * exclude "},
        {"dEBUG", nullptr, nullptr, "debug include * exclude "},
        {"trace", "Bus", "Bus,,Rpc", "trace include [Bus] exclude [Bus][Rpc]"},
        {"trace", "A, B", "C", "trace include [ B][A] exclude [C]"},
        {"info", ",", ",,", "info include * exclude "},
        {"minimum", "", "", "minimum include * exclude "},
        {"verbose", "A", "B", "error: Error parsing ELogLevel value \"Verbose\""},
        {" debug", nullptr, nullptr, "error: Error parsing ELogLevel value \" debug\""},
        {"debug ", nullptr, nullptr, "error: Error parsing ELogLevel value \"Debug \""},
        {"Warn", nullptr, nullptr, "error: Error parsing ELogLevel value \"Warn\""},
    };
    for (const auto& testCase : cases) {
        // Lives to the end of the iteration, so the variables are in place for the call below and
        // gone before the next case sets its own.
        TEnvironmentGuard guard(testCase.Level, testCase.Include, testCase.Exclude);
        TString result;
        try {
            auto config = TLogManagerConfig::TryCreateFromEnv();
            if (!config) {
                result = "null";
            } else {
                // Must hold before the first rule is taken by index, so it ends the test on
                // failure.
                ASSERT_EQ(1u, config->Rules.size());
                const auto& rule = config->Rules[0];
                // The star marks an optional without a set. An empty set would print as nothing,
                // so the two can't be confused in the expected text.
                result = FormatEnum(rule->MinLevel) + " include " +
                    (rule->IncludeCategories ? SortedText(*rule->IncludeCategories) : TString("*")) +
                    " exclude " + SortedText(rule->ExcludeCategories);
                EXPECT_EQ(ELogLevel::Maximum, rule->MaxLevel);
                EXPECT_EQ(ELogFamily::PlainText, rule->Family);
                EXPECT_EQ(std::vector<TString>{"Stderr"}, rule->Writers);
                EXPECT_EQ(0, config->MinDiskSpace);
                // The largest 32-bit int, written out as a number so that the test doesn't repeat
                // the expression used by the preset.
                EXPECT_EQ(2147483647, config->HighBacklogWatermark);
                EXPECT_EQ(0, config->LowBacklogWatermark);
                ASSERT_EQ(1u, config->Writers.size());
                // The writer is stored as a node, so its type is read back from the key that
                // BuildFullConfig copied from the common configuration.
                EXPECT_EQ("stderr", config->Writers.at("Stderr")->GetChildOrThrow("type")->AsString()->GetValue());
            }
        } catch (const TSimpleException& ex) {
            // The level parser throws TSimpleException, whose message is compared without any
            // path, since no configuration key is being read.
            result = TString("error: ") + ex.what();
        }
        // Streaming a null character pointer is undefined, so an unset level is replaced by a
        // readable word.
        EXPECT_EQ(testCase.Expected, result) << (testCase.Level ? testCase.Level : "(unset)");
    }
}

TEST(TLogManagerConfigPresetTest, StderrLoggers)
{
    auto config = TLogManagerConfig::CreateDefault();
    EXPECT_EQ(SavedText(*TLogManagerConfig::CreateStderrLogger(ELogLevel::Info)), SavedText(*config));
    // Gives the comparison above its force: it shows that the saved text depends on the level, so
    // equality there isn't trivial.
    EXPECT_NE(SavedText(*TLogManagerConfig::CreateStderrLogger(ELogLevel::Debug)), SavedText(*config));

    // Durations are saved as milliseconds, so the one-second grace timeout reads 1000. The three
    // periods have no value and are missing. The writer node holds only the common keys, as the
    // stderr kind adds none.
    EXPECT_EQ(
        Text(Build("{abort_on_alert=%false;category_rate_limits={};compression_thread_count=1;enable_anchor_profiling=%false;"
                   "high_backlog_watermark=100000;low_backlog_watermark=100000;min_disk_space=0;"
                   "min_logged_message_rate_to_profile=1.0;request_suppression_timeout=0;"
                   "rules=[{exclude_categories=[];family=plain_text;max_level=maximum;min_level=info;writers=[Stderr]}];"
                   "shutdown_grace_timeout=1000;suppressed_messages=[];"
                   "writers={Stderr={common_fields={};enable_source_location=%false;format=plain_text;type=stderr}}}")),
        SavedText(*config));

    // The saved form loads back into an equal configuration.
    auto reloaded = New<TLogManagerConfig>();
    // Loading repeats the required-key checks and the match of rules with writers, so the saved
    // form has to be complete and not just readable.
    LoadWith(ELoader::Cursor, *reloaded, SavedText(*config));
    EXPECT_EQ(SavedText(*config), SavedText(*reloaded));
    // Compares the trees as well as the texts, independently of how SavedText prints them.
    EXPECT_TRUE(NKTree::AreNodesEqual(
        NKTree::ConvertToNode(*config, NKTree::GetEphemeralNodeFactory(false)),
        NKTree::ConvertToNode(*reloaded, NKTree::GetEphemeralNodeFactory(false))));
}

// A typed writer configuration with a key of the base configuration.
class TClashingWriterConfig
    : public NKTree::TKsonSerializable
{
public:
    TString Format;
    TString Path;

    // Both defaults are chosen to be recognizable: "typed" differs from the base's "plain_text",
    // so the surviving value tells which side won, and "path" exists only here.
    TClashingWriterConfig()
    {
        RegisterParameter("format", Format).Default("typed");
        RegisterParameter("path", Path).Default("p");
    }
};

TEST(TLogManagerConfigPresetTest, BuildFullConfig)
{
    // Both objects are filled by hand and never postprocessed; the remaining keys of the result
    // come from the defaults set by their constructors.
    auto base = New<TLogWriterConfig>();
    base->Type = "file";
    auto file = New<TFileLogWriterConfig>();
    file->FileName = "/var/log/x";
    // The merged node has the keys of both objects. "type" comes from the base alone, since Type
    // in the file configuration is a static constant and not a registered key; a caller therefore
    // has to set it on the base.
    EXPECT_EQ(
        Text(Build("{common_fields={};compression_level=6;compression_method=gzip;enable_compression=%false;"
                   "enable_source_location=%false;file_name=\"/var/log/x\";format=plain_text;type=file}")),
        Text(base->BuildFullConfig(file)));

    // On a clash the base configuration's value stays.
    auto node = base->BuildFullConfig(New<TClashingWriterConfig>());
    // The base's keys are added first, and the typed "format" that comes later doesn't replace the
    // one already present.
    EXPECT_EQ("plain_text", node->GetChildOrThrow("format")->AsString()->GetValue());
    // A refused key doesn't end the copying: the typed configuration's other key still arrives.
    EXPECT_EQ("p", node->GetChildOrThrow("path")->AsString()->GetValue());
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
