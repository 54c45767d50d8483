/*
 * Checks the JSON parser from the outside: JSON text goes in, and compact text KSON or an error
 * message comes out as a string to compare. JsonToKson runs one conversion, JsonError runs one for
 * its error, and RunCases joins the two so that a table can mix good and bad inputs. Some tests
 * pin exact results for tokens, special keys, limits and error texts. Others compare the parser
 * with itself, reading the same text in one piece and in small ones, and so say nothing about
 * whether the shared result is right.
 */
#include <zr/zr/core/json/json_parser.h>
#include <zr/zr/core/json/json_test_helpers.h>
#include <zr/zr/core/json/json_tokenizer.h>

#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/misc/error.h>

#include <util/stream/mem.h>
#include <util/stream/str.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace NZR::NJson {
namespace {

using namespace NKson;

////////////////////////////////////////////////////////////////////////////////

TJsonFormatConfigPtr PlainConfig()
{
    // Sets nothing but Plain, so the UTF-8 transcoding stays as MakeConfig gives it. A test whose
    // strings go beyond U+00FF has to turn EncodeUtf8 off itself.
    return MakeConfig([](auto* config) { config->Plain = true; });
}

//! The KSON events of the JSON text, as compact text KSON.
TString JsonToKson(TStringBuf json, TJsonFormatConfigPtr config = nullptr, EKsonType type = EKsonType::Node)
{
    // The text is local, so when the parser throws, whatever was written before the error is lost
    // with it. A failing case therefore shows its error alone, even in plain mode, where events go
    // out before the error is met.
    TString kson;
    TStringOutput output(kson);
    TKsonWriter writer(&output, EKsonFormat::Text, type);
    TMemoryInput input(json.data(), json.size());
    // The writer and the parser must get the same type: for a list fragment the writer ends items
    // with ";" and a line break, for a node it writes the bare value.
    ParseJson(&input, &writer, std::move(config), type);
    return kson;
}

//! The error of the conversion: for "Error parsing JSON" the first line of the
//! tokenizer's text, otherwise the message.
TString JsonError(TStringBuf json, TJsonFormatConfigPtr config = nullptr, EKsonType type = EKsonType::Node)
{
    try {
        JsonToKson(json, std::move(config), type);
    } catch (const TErrorException& ex) {
        const auto& error = ex.Error();
        if (error.GetMessage() == "Error parsing JSON") {
            EXPECT_EQ(error.InnerErrors().size(), 1u);
            auto text = error.InnerErrors()[0].GetMessage();
            // The lines after the first quote the input around the error and depend on how it was
            // cut into chunks, so they are dropped to keep results comparable. Without a line
            // break find gives npos and the whole text stays.
            return text.substr(0, text.find('\n'));
        }
        return error.GetMessage();
    } catch (const std::exception& ex) {
        // The prefix tells errors of other kinds, such as a failed number conversion of a "$type"
        // string, from a TErrorException.
        return TString("exception: ") + ex.what();
    }
    // An input that is unexpectedly accepted yields this text, so a comparison with the expected
    // message fails instead of passing unnoticed.
    return "no error";
}

// Holds views, so the texts must outlive the table; the string literals used here do.
struct TCase
{
    TStringBuf Json;
    TStringBuf Expected;
};

void RunCases(const std::vector<TCase>& cases, const TJsonFormatConfigPtr& config, EKsonType type = EKsonType::Node)
{
    for (const auto& testCase : cases) {
        TString result;
        try {
            result = JsonToKson(testCase.Json, config, type);
        } catch (const std::exception&) {
            // The conversion runs a second time just to fetch its message, which relies on a run
            // giving the same outcome when repeated with the same configuration object. The
            // "error: " prefix keeps a message from being mistaken for KSON.
            result = "error: " + JsonError(testCase.Json, config, type);
        }
        EXPECT_EQ(result, testCase.Expected) << testCase.Json;
    }
}

TEST(TJsonParserTest, Tokens)
{
    // Plain mode: the tokenizer's dialect as it is.
    RunCases({
                 {"{\"a\":1,\"b\":[true,false,null],\"c\":\"x\"}", "{\"a\"=1;\"b\"=[%true;%false;#;];\"c\"=\"x\";}"},
                 {" \t\r\n\v\f[ ]\n", "[]"},
                 {"9223372036854775807", "9223372036854775807"},
                 {"9223372036854775808", "9223372036854775808u"},
                 {"18446744073709551615", "18446744073709551615u"},
                 {"18446744073709551616", "error: parse error: integer overflow"},
                 {"-9223372036854775808", "-9223372036854775808"},
                 {"-9223372036854775809", "error: parse error: integer overflow"},
                 {"-0", "0"},
                 {"1.5", "1.5"},
                 {"-2.5e-3", "-0.0025"},
                 {"1E2", "100."},
                 {"1e400", "error: parse error: numeric (floating point) overflow"},
                 {"1e-400", "0."},
                 {"inf", "%inf"},
                 {"-inf", "%-inf"},
                 {"[inf,-inf]", "[%inf;%-inf;]"},
                 {"infinity", "error: parse error: trailing garbage"},
                 {"nan", "error: lexical error: invalid string in json text."},
                 {"in", "error: lexical error: malformed number, a token inf required for number starting from 'i'"},
                 {"-x", "error: lexical error: malformed number, a digit is required after the minus sign."},
                 {"1.", "error: lexical error: malformed number, a digit is required after the decimal point."},
                 {"1e+", "error: lexical error: malformed number, a digit is required after the exponent."},
                 {"01", "error: parse error: trailing garbage"},
                 {"\"\\u0041\\n\\t\\\"\\\\\\/\"", "\"A\\n\\t\\\"\\\\/\""},
                 {"\"\\ud83d\\ude00\"", "\"\\xF0\\x9F\\x98\\x80\""},
                 {"\"\\ud83d\"", "\"?\""},
                 {"\"\\ud800\\u0041\"", "\"?A\""},
                 {"\"\\ud83d\\ud83d\\ude00\"", "\"?\\xF0\\x9F\\x98\\x80\""},
                 // A low surrogate without a high one before it is unpaired too.
                 {"\"\\udc00\"", "\"?\""},
                 {"\"\\udfff\\u0041\"", "\"?A\""},
                 {"\"\\ud83d\\ude00\\ude00\"", "\"\\xF0\\x9F\\x98\\x80?\""},
                 {"\"\\udc00\\ud800\\udc00\"", "\"?\\xF0\\x90\\x80\\x80\""},
                 {"\"\\u0000\"", "\"\\0\""},
                 {"\"\xC3\xA9\"", "\"\\xC3\\xA9\""},
                 {"\"\xFF\"", "error: lexical error: invalid bytes in UTF8 string."},
                 {"\"\xC3\"", "error: lexical error: invalid bytes in UTF8 string."},
                 // Well-formed UTF-8 only: the shortest form, no surrogates, nothing above
                 // U+10FFFF.
                 {"\"\xE0\xA0\x80\xED\x9F\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"", "\"\\xE0\\xA0\\x80\\xED\\x9F\\xBF\\xF0\\x90\\x80\\x80\\xF4\\x8F\\xBF\\xBF\""},
                 {"\"\xC0\x80\"", "error: lexical error: invalid bytes in UTF8 string."},
                 {"\"\xC1\xBF\"", "error: lexical error: invalid bytes in UTF8 string."},
                 {"\"\xE0\x9F\xBF\"", "error: lexical error: invalid bytes in UTF8 string."},
                 {"\"\xED\xA0\x80\"", "error: lexical error: invalid bytes in UTF8 string."},
                 {"\"\xF0\x8F\xBF\xBF\"", "error: lexical error: invalid bytes in UTF8 string."},
                 {"\"\xF4\x90\x80\x80\"", "error: lexical error: invalid bytes in UTF8 string."},
                 {"\"\xF5\x80\x80\x80\"", "error: lexical error: invalid bytes in UTF8 string."},
                 {"\"\x01\"", "error: lexical error: invalid character inside string."},
                 {"\"\\x\"", "error: lexical error: inside a string, '\\' occurs before a character which it may not."},
                 {"\"\\u12G4\"", "error: lexical error: invalid (non-hex) character occurs after '\\u' inside string."},
                 {"/* no */ 1", "error: lexical error: probable comment found in input text, comments are not enabled."},
                 {"@", "error: lexical error: invalid char in json text."},
                 {"tru", "error: lexical error: invalid string in json text."},
                 {"", "error: parse error: premature EOF"},
                 {"[1,", "error: parse error: premature EOF"},
                 {"\"abc", "error: parse error: premature EOF"},
                 {"1 2", "error: parse error: trailing garbage"},
                 // A string cut by the end of the input after the value is garbage too.
                 {"2\"", "error: parse error: trailing garbage"},
                 {"1 \"abc", "error: parse error: trailing garbage"},
                 {"{} \"\\u00", "error: parse error: trailing garbage"},
                 {"[\"a\"]\"\xC3", "error: parse error: trailing garbage"},
                 {"[1,]", "error: parse error: unallowed token at this point in JSON text"},
                 {"]", "error: parse error: unallowed token at this point in JSON text"},
                 {"{1:2}", "error: parse error: invalid object key (must be a string)"},
                 {"{\"a\",1}", "error: parse error: object key and value must be separated by a colon (':')"},
                 {"{\"a\":1 \"b\":2}", "error: parse error: after key and value, inside map, I expect ',' or '}'"},
                 {"[1 2]", "error: parse error: after array element, I expect ',' or ']'"},
                 {"{\"a\":1,\"a\":2}", "{\"a\"=1;\"a\"=2;}"},
                 {"{\"$value\":1,\"$type\":\"int64\"}", "{\"$value\"=1;\"$type\"=\"int64\";}"},
             },
        MakeConfig([](auto* config) {
            // Plain mode builds no map, which is why the last cases keep a repeated key and pass
            // "$value" and "$type" on as ordinary keys.
            config->Plain = true;
            // Transcoding would refuse the characters above U+00FF in these cases, such as
            // U+1F600, before their bytes could be compared.
            config->EncodeUtf8 = false;
        }));
}

// With the transcoding on, a character becomes the single byte of its code. C3 A9 decodes to 3 *
// 64 + 0x29 = 0xE9, so the raw and the escaped form of U+00E9 give the same byte, and keys are
// treated like values. U+00FF is the last code that fits; U+0100 must fail.
TEST(TJsonParserTest, EncodeUtf8)
{
    RunCases({
                 {"\"\\u00e9\"", "\"\\xE9\""},
                 {"\"\xC3\xA9\"", "\"\\xE9\""},
                 {"{\"\\u00ff\":1}", "{\"\\xFF\"=1;}"},
             },
        PlainConfig());
    EXPECT_THAT(
        std::string(JsonError("\"\\u0100\"", PlainConfig())),
        testing::StartsWith("Unicode symbols with codes greater than 255 are not supported."));
}

// Covers how the building mode decodes maps with "$" keys, and how the attributes mode changes
// that.
TEST(TJsonParserTest, SpecialKeys)
{
    auto onDemand = MakeConfig();
    auto never = MakeConfig([](auto* config) { config->AttributesMode = EJsonAttributesMode::Never; });
    auto always = MakeConfig([](auto* config) { config->AttributesMode = EJsonAttributesMode::Always; });
    // Both modes must read alike. Once "$value" is present, other keys such as "x" are dropped.
    // "$type" converts strings and some numbers: "42" becomes 42u, 3 becomes a double, and -1 as
    // uint64 wraps to 2^64 - 1, while 2.5 as int64 is refused. Without "$value", "$type" counts as
    // an ordinary key, and an ordinary key may not start with a single "$".
    for (const auto& config : {onDemand, always}) {
        RunCases({
                     {"{\"$value\":5}", "5"},
                     {"{\"$value\":5,\"x\":1}", "5"},
                     {"{\"$incomplete\":true,\"$value\":\"va\"}", "\"va\""},
                     {"{\"$attributes\":{\"a\":1},\"$value\":\"s\"}", "<\"a\"=1;>\"s\""},
                     {"{\"$attributes\":{\"a\":1},\"$value\":null}", "<\"a\"=1;>#"},
                     {"{\"$attributes\":[1],\"$value\":1}", "error: Value of \"$attributes\" must be a map"},
                     {"{\"$attributes\":{\"a\":1}}", "error: Found key \"$attributes\" without key \"$value\""},
                     {"{\"$type\":\"uint64\",\"$value\":\"42\"}", "42u"},
                     {"{\"$type\":\"int64\",\"$value\":\"-7\"}", "-7"},
                     {"{\"$type\":\"double\",\"$value\":\"2.5\"}", "2.5"},
                     {"{\"$type\":\"boolean\",\"$value\":\"false\"}", "%false"},
                     {"{\"$type\":\"boolean\",\"$value\":\"yes\"}", "error: Invalid boolean string \"yes\""},
                     {"{\"$type\":\"uint64\",\"$value\":-1}", "18446744073709551615u"},
                     {"{\"$type\":\"double\",\"$value\":3}", "3."},
                     {"{\"$type\":\"uint64\",\"$value\":9223372036854775808}", "9223372036854775808u"},
                     {"{\"$type\":\"int64\",\"$value\":2.5}", "error: Type mismatch in JSON"},
                     {"{\"$type\":\"string\",\"$value\":3}", "error: Type mismatch in JSON"},
                     {"{\"$type\":\"list\",\"$value\":[]}", "error: Unexpected \"$type\" value \"list\""},
                     {"{\"$type\":1,\"$value\":1}", "error: Value of \"$type\" must be a string"},
                     {"{\"$type\":\"int64\"}", "error: Key \"$type\" starts with single \"$\"; use \"$$type\" to encode this key in JSON format"},
                     {"{\"$$a\":1}", "{\"$a\"=1;}"},
                     {"{\"$a\":1}", "error: Key \"$a\" starts with single \"$\"; use \"$$a\" to encode this key in JSON format"},
                     {"{\"$\":1}", "error: Key \"$\" starts with single \"$\"; use \"$$\" to encode this key in JSON format"},
                     {"{\"a\":{\"$value\":1}}", "{\"a\"=1;}"},
                     {"{\"$attributes\":{\"b\":{\"$value\":2}},\"$value\":1}", "<\"b\"=2;>1"},
                 },
            config);
    }
    // In this mode keys with one or two "$" stay as they are and raise no error, yet "$value" is
    // still unwrapped and "$attributes" still requires it.
    RunCases({
                 {"{\"$type\":\"int64\"}", "{\"$type\"=\"int64\";}"},
                 {"{\"$$a\":1}", "{\"$$a\"=1;}"},
                 {"{\"$a\":1}", "{\"$a\"=1;}"},
                 {"{\"$\":1}", "{\"$\"=1;}"},
                 {"{\"$value\":5}", "5"},
                 {"{\"$attributes\":{\"a\":1}}", "error: Found key \"$attributes\" without key \"$value\""},
             },
        never);

    // JsonError returns the message alone, which is the same for different type mismatches, so the
    // exception is caught here to look at the attributes that name the two types.
    try {
        JsonToKson("{\"$type\":\"int64\",\"$value\":2.5}");
        // Reached only if nothing was thrown; without it the test would pass with its checks
        // skipped.
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().Attributes().Get<TString>("expected_type", ""), "int64");
        EXPECT_EQ(ex.Error().Attributes().Get<TString>("actual_type", ""), "double");
    }
    // The number conversion throws something other than a TErrorException. Just the ten characters
    // of "exception:" are compared, as the rest is that library's wording.
    EXPECT_EQ(JsonError("{\"$type\":\"int64\",\"$value\":\"x\"}").substr(0, 10), "exception:");
}

TEST(TJsonParserTest, ListFragments)
{
    // Values need no separator, as "{}{}" shows, and an empty input is a fragment of no items,
    // though it is an error for a node. The cut inputs after this loop run in building mode only:
    // there a value is emitted once it is whole, whereas plain mode would already have passed on
    // the events of the cut one.
    for (const auto& config : {MakeConfig(), PlainConfig()}) {
        RunCases({
                     {"1 2", "1;\n2;\n"},
                     {"{}{}", "{};\n{};\n"},
                     {"", ""},
                     {"[1]\n\"x\"", "[1;];\n\"x\";\n"},
                 },
            config, EKsonType::ListFragment);
    }
    // The input ends inside a value: the completed ones only, no error.
    RunCases({{"1 [2, {\"a\":", "1;\n"}, {"1 \"abc", "1;\n"}}, MakeConfig(), EKsonType::ListFragment);

    EXPECT_EQ(
        JsonError("1", MakeConfig([](auto* config) { config->Format = EJsonFormat::Pretty; }), EKsonType::ListFragment),
        "Pretty JSON format is not supported for list fragments");
}

TEST(TJsonParserTest, DuplicateKeysAndOrder)
{
    // The node tree refuses a repeated key. Plain mode, which goes through the events one by one,
    // keeps the order of the text, here "b" before "a".
    EXPECT_EQ(JsonError("{\"a\":1,\"a\":2}"), "Duplicate key \"a\"");
    EXPECT_EQ(JsonToKson("{\"b\":1,\"a\":2}", PlainConfig()), "{\"b\"=1;\"a\"=2;}");
}

TEST(TJsonParserTest, MemoryLimit)
{
    // A fresh configuration for each limit, so that one case cannot affect another.
    auto withLimit = [](int64_t limit) {
        return MakeConfig([=](auto* config) { config->MemoryLimit = limit; });
    };
    // A map 8, a key 16, a string of three bytes 11: 35.
    EXPECT_EQ(JsonToKson("{\"key\":\"xyz\"}", withLimit(35)), "{\"key\"=\"xyz\";}");
    // The limit is inclusive: a total of 35 passes under 35 and fails under 34. The message gives
    // the total with the charge that went over.
    EXPECT_EQ(JsonError("{\"key\":\"xyz\"}", withLimit(34)), "Memory limit exceeded while parsing JSON: allocated 35, limit 34");
    // Charges start again with every item of a list fragment.
    TString many;
    // A hundred items under a limit of 30: even one unit kept from each would add up to 100 and
    // fail, so passing shows that the charges are dropped between items.
    for (int index = 0; index < 100; ++index) {
        many += "[1] ";
    }
    EXPECT_NO_THROW(JsonToKson(many, withLimit(30), EKsonType::ListFragment));
    // The tokenizer's own buffers count too, in plain mode as well.
    auto plainWithLimit = MakeConfig([](auto* config) {
        // Plain mode builds no nodes, so what reaches the limit here can only be the tokenizer's
        // own memory.
        config->Plain = true;
        config->MemoryLimit = 1000;
        // The string of 5000 bytes cannot lie whole in a chunk of 16, so its pieces have to be
        // gathered, and they outgrow the limit of 1000 on the way.
        config->BufferSize = 16;
    });
    // The failure is reported by the tokenizer, hence "parse error" and not the "Memory limit
    // exceeded" text of the node builder.
    EXPECT_EQ(
        JsonError("\"" + TString(5000, 'a') + "\"", plainWithLimit),
        "parse error: Out of memory (this is typically caused by an inefficient representation of strings in JSON)");
}

// The same text must give the same result wherever the reads happen to cut it: inside an escape,
// between the halves of a surrogate pair, in a multi-byte character, in a number or in a literal.
TEST(TJsonParserTest, ChunkBoundariesChangeNothing)
{
    // The first two inputs hold tokens with many places to cut; the others fail in different ways,
    // so that errors are compared too.
    const TStringBuf inputs[] = {
        "{\"key\":[1,-2.5e3,\"\\u00e9\\ud83d\\ude00 \\\\\",true,false,null,inf,-inf,18446744073709551615],\"e\":{}}",
        "[\"\xD0\x96\xF4\x8F\xBF\xBF\",12345678901234567890]",
        "\"\xED\xA0\x80\"",
        "[1,2",
        "{\"a\":tru}",
        "[1.5e]",
        "1 \"ab",
    };
    for (auto input : inputs) {
        for (bool plain : {false, true}) {
            auto config = [&](int bufferSize) {
                return MakeConfig([=](auto* config) {
                    config->Plain = plain;
                    // The inputs hold characters above U+00FF, such as U+0416 (D0 96), which the
                    // transcoding would refuse.
                    config->EncodeUtf8 = false;
                    config->BufferSize = bufferSize;
                });
            };
            TString expected;
            try {
                // 16384 bytes is more than any of these inputs, so one read takes the whole text
                // and gives the reference result.
                expected = JsonToKson(input, config(16384));
            } catch (const std::exception&) {
                expected = JsonError(input, config(16384));
            }
            // Size 1 cuts between all bytes, while 2, 3 and 7 leave parts of tokens together and
            // move the cuts. A character of four bytes, for instance, cannot fit in a piece of 3.
            for (int bufferSize : {1, 2, 3, 7}) {
                TString actual;
                try {
                    actual = JsonToKson(input, config(bufferSize));
                } catch (const std::exception&) {
                    actual = JsonError(input, config(bufferSize));
                }
                EXPECT_EQ(actual, expected) << input << " in pieces of " << bufferSize;
            }
        }
    }
}

// Tokens that lie whole in a chunk take a quicker path than tokens cut by chunk
// boundaries: read in one-byte pieces, every document gives the same events and errors.
TEST(TJsonParserTest, WholeTokensReadAsCutOnes)
{
    // Good tokens stand next to their broken or overflowing neighbours. Most are in arrays or
    // objects, so a comma or bracket in the same chunk shows where a number ends.
    std::vector<TString> inputs = {
        "[0,-0,01]",
        "[-9223372036854775808,-9223372036854775809,9223372036854775807,9223372036854775808]",
        "[18446744073709551615,18446744073709551616,99999999999999999999]",
        "[1.5,-2.5e-3,1E2,0.1e+5,1e400,1e-400,4.9e-324,1.7976931348623157e308,123456789012345678901234567890.5]",
        "[1.,1e,1e+,-,-x,-i,-inf,inf]",
        "[true,false,null,truex]",
        "[tru,nul]",
        "{\"a\":1,\"b\":\"x\",\"c\":{\"d\":[]},\"e\":{},\"f\":[[],[1]]}",
        "{\"a\":1 \"b\":2}",
        "{\"a\",1}",
        "{1:2}",
        "[1 2]",
        "[1,]",
        "[\"0123456789abcdef0123456789\",\"\\u00e9\\n\",\"\xC3\xA9\",\"\x01\",\"\xFF\"]",
        "[\"\",\"a\\\"b\",\"0123456789abcde\",\"0123456789abcdef\"] ",
        " { \"a\" : [ 1 , 2 ] , \"b\" : null } ",
    };
    // Integers of every length, with and without a sign, the last of each run of nines.
    for (int digits = 1; digits <= 21; ++digits) {
        // For three digits the text is [999,-999,100,-100]. The lengths around the type limits
        // matter most: nineteen nines are above the int64 range but fit uint64, so the positive
        // number passes and its negative overflows; twenty nines overflow at once, although the
        // power with twenty digits, 10^19, still fits uint64.
        TString nines(digits, '9');
        TString power = "1" + TString(digits - 1, '0');
        inputs.push_back("[" + nines + ",-" + nines + "," + power + ",-" + power + "]");
    }
    // All four combinations of mode and type, as the tokenizer's callbacks and its options differ
    // between them.
    for (bool plain : {false, true}) {
        for (auto type : {EKsonType::Node, EKsonType::ListFragment}) {
            auto config = [&](int bufferSize) {
                return MakeConfig([=](auto* config) {
                    config->Plain = plain;
                    config->EncodeUtf8 = false;
                    config->BufferSize = bufferSize;
                });
            };
            // Gives a failure as text with a prefix, so that two runs agree only if both succeed
            // with the same events or both fail with the same message.
            auto run = [&](TStringBuf input, int bufferSize) {
                try {
                    return JsonToKson(input, config(bufferSize), type);
                } catch (const std::exception&) {
                    return "error: " + JsonError(input, config(bufferSize), type);
                }
            };
            for (const auto& input : inputs) {
                // With one-byte reads a token of two or more bytes is cut, while 16384 bytes hold
                // any of these inputs whole.
                EXPECT_EQ(run(input, 16384), run(input, 1)) << input;
            }
        }
    }
    // The loop above shows only that both ways of reading agree; these checks fix the values
    // themselves for texts read in whole. The minus sign of -0 is lost because it is read as an
    // integer.
    EXPECT_EQ(
        JsonToKson("[-9223372036854775808,9223372036854775807,9223372036854775808,1234567,-0]", PlainConfig()),
        "[-9223372036854775808;9223372036854775807;9223372036854775808u;1234567;0;]");
    EXPECT_EQ(JsonError("[-9223372036854775809]", PlainConfig()), "parse error: integer overflow");
    EXPECT_EQ(JsonError("[1e400]", PlainConfig()), "parse error: numeric (floating point) overflow");
    EXPECT_EQ(JsonToKson("[1e-400,2.5]", PlainConfig()), "[0.;2.5;]");
}

TEST(TJsonParserTest, BufferSizeIsChecked)
{
    // The sizes just outside the range on both sides, and a negative one. 64 * 1024 * 1024 is
    // 67108864, the upper bound in the message, so one more is the first size refused there.
    for (int bufferSize : {0, -1, 64 * 1024 * 1024 + 1}) {
        auto config = MakeConfig([=](auto* config) { config->BufferSize = bufferSize; });
        // The text "1" is valid JSON, so the error can come only from the configuration; the
        // constructor raises it before reading.
        EXPECT_EQ(
            JsonError("1", config),
            "JSON parser buffer size " + ::ToString(bufferSize) + " is out of range [1, 67108864]");
    }
}

TEST(TJsonParserTest, NestingIsLimited)
{
    auto nested = [](int depth) {
        // A depth of 2 gives "[[]]": balanced brackets, so the depth is the only thing that can be
        // wrong with the text.
        return TString(depth, '[') + TString(depth, ']');
    };
    for (const auto& config : {MakeConfig(), PlainConfig()}) {
        // The limit itself still passes, 256 levels by the message below, and one more level
        // fails, with the same message in both modes.
        EXPECT_NO_THROW(JsonToKson(nested(TJsonTokenizer::DefaultNestingLimit), config));
        EXPECT_EQ(
            JsonError(nested(TJsonTokenizer::DefaultNestingLimit + 1), config),
            "parse error: nesting of arrays and objects deeper than 256 levels");
        // None of these brackets is closed, so a parser that read on would report a premature EOF.
        // The nesting error shows that it stops at the limit, however long the input is.
        EXPECT_EQ(
            JsonError(TString(100000, '['), config),
            "parse error: nesting of arrays and objects deeper than 256 levels");
    }
}

TEST(TJsonParserTest, VerboseErrorText)
{
    try {
        JsonToKson("[1,\n2 3]");
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        // Compares the full text, which JsonError would cut to one line. The line break of the
        // input is shown as a blank. With 33 blanks in front, the seven characters up to "3" end
        // in column 40, and the arrow has 40 characters before it, so it points at column 41.
        EXPECT_EQ(
            ex.Error().InnerErrors()[0].GetMessage(),
            "parse error: after array element, I expect ',' or ']'\n"
            // The place after the token that broke the rule stands in column 41.
            "                                 [1, 2 3]\n"
            "                     (right here) ------^\n");
    }
    try {
        // This error is found at the end of the input, when there is no chunk to quote, so only
        // the message and the arrow are checked and not the spacing between them.
        JsonToKson("[");
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        auto text = ex.Error().InnerErrors()[0].GetMessage();
        EXPECT_THAT(std::string(text), testing::StartsWith("parse error: premature EOF\n "));
        EXPECT_THAT(std::string(text), testing::EndsWith("(right here) ------^\n"));
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NJson
