/*
 * Checks the generated enum traits, the conversions between enum values and text, the numeric cast
 * into an enum, and the boolean text functions. The enums declared first are shared by the tests
 * and chosen for their edge cases: a duplicate value, negative values, a literal with a digit
 * after an underscore, and one-byte underlying types. Many checks are table-driven, with an empty
 * optional marking input that must be refused. Error texts are compared in full, so rewording a
 * message in the library breaks these tests.
 */
#include <library/cpp/zr/string/enum.h>
#include <library/cpp/zr/string/bool_text.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace NZR {
namespace NTestEnums {

// Items without a value continue from the one before: Canceled is 2 after Generic, and Abc_1 is -2
// after LogLevel at -3. Alias repeats the value of Generic, and several checks below depend on
// that.
DEFINE_ENUM(EErrorCode,
    ((OK)(0))((Generic)(1))(Canceled)((NoSuchThing)(10))((Alias)(1))((LogLevel)(-3))(Abc_1));

DEFINE_ENUM_WITH_UNDERLYING_TYPE(ECodec, uint8_t,
    (None)(Lz4));

// Zero is deliberately not a declared value here, which the cast test uses.
DEFINE_ENUM_WITH_UNDERLYING_TYPE(ESignedByte, int8_t,
    ((One)(1))((Top)(127))((MinusTwo)(-2)));

// A plain enum without generated traits, so TEnumTraits falls back to its primary template, where
// IsEnum is false.
enum class EPlain
{
    A,
};

} // namespace NTestEnums

namespace {

using namespace NTestEnums;

////////////////////////////////////////////////////////////////////////////////

TEST(TEnumTraitsTest, GeneratedTraits)
{
    using TTraits = TEnumTraits<EErrorCode>;
    static_assert(TTraits::IsEnum);
    static_assert(!TEnumTraits<EPlain>::IsEnum);
    static_assert(!TEnumTraits<int>::IsEnum);

    EXPECT_EQ(TTraits::GetTypeName(), "EErrorCode");
    // Literals are counted, not distinct values: Generic and Alias share the value 1 but take two
    // entries.
    ASSERT_EQ(TTraits::DomainSize, 7u);
    EXPECT_EQ(TTraits::Names[0], "OK");
    EXPECT_EQ(TTraits::Names[6], "Abc_1");
    EXPECT_EQ(static_cast<int>(EErrorCode::Canceled), 2);
    EXPECT_EQ(static_cast<int>(EErrorCode::LogLevel), -3);
    EXPECT_EQ(static_cast<int>(EErrorCode::Abc_1), -2);
    EXPECT_EQ(TTraits::GetDomainValues()[3], EErrorCode::NoSuchThing);

    // A value declared twice is found under its first literal.
    ASSERT_NE(TTraits::FindLiteralByValue(EErrorCode::Alias), nullptr);
    EXPECT_EQ(*TTraits::FindLiteralByValue(EErrorCode::Alias), "Generic");
    EXPECT_EQ(TTraits::FindLiteralByValue(static_cast<EErrorCode>(42)), nullptr);

    EErrorCode value;
    EXPECT_TRUE(TTraits::FindValueByLiteral("Alias", &value));
    EXPECT_EQ(value, EErrorCode::Generic);
    // The lookup compares literals exactly, so the lower-case spelling finds nothing.
    EXPECT_FALSE(TTraits::FindValueByLiteral("alias", &value));

    // FromString takes the literal exactly as declared.
    EXPECT_EQ(TTraits::FromString("NoSuchThing"), EErrorCode::NoSuchThing);
    for (TStringBuf text : {"no_such_thing", "nosuchthing", " NoSuchThing", ""}) {
        try {
            TTraits::FromString(text);
            // Reached only if FromString accepted the text; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << text;
        } catch (const TSimpleException& ex) {
            EXPECT_EQ(TString(ex.what()), "Error parsing EErrorCode value " + TString(text).Quote()) << text;
        }
    }
    try {
        TTraits::FromString("a\"b");
        ADD_FAILURE();
    } catch (const TSimpleException& ex) {
        // The quote inside the text comes out escaped, so the end of the quoted text stays
        // unambiguous.
        EXPECT_EQ(TString(ex.what()), "Error parsing EErrorCode value \"a\\\"b\"");
    }

    EXPECT_EQ(TTraits::ToString(EErrorCode::NoSuchThing), "NoSuchThing");
    EXPECT_EQ(TTraits::ToString(static_cast<EErrorCode>(42)), "EErrorCode(42)");
    // The number is widened before printing; a uint8_t value must appear as 200 and not as a
    // character.
    EXPECT_EQ(TEnumTraits<ECodec>::ToString(static_cast<ECodec>(200)), "ECodec(200)");
}

TEST(TEnumTextTest, CaseConversions)
{
    struct TCase
    {
        TStringBuf Underscore;
        TStringBuf Camel;
    };
    // Several spellings may share one camel form: foo_bar and foo__bar both give FooBar, which is
    // why decoding needs a check of its own.
    const TCase toCamel[] = {
        {"foo_bar", "FooBar"},
        {"abc_1", "Abc_1"},
        {"_foo", "Foo"},
        {"o_k", "OK"},
        {"", ""},
        {"1abc", "1abc"},
        {"foo__bar", "FooBar"},
    };
    for (const auto& testCase : toCamel) {
        EXPECT_EQ(UnderscoreCaseToCamelCase(testCase.Underscore), testCase.Camel) << testCase.Underscore;
    }

    // _foo and foo__bar are absent from this direction, since Foo and FooBar convert back to foo
    // and foo_bar.
    const TCase toUnderscore[] = {
        {"foo_bar", "FooBar"},
        {"abc_1", "Abc_1"},
        {"x_y_z", "XYZ"},
        {"o_k", "OK"},
        {"", ""},
    };
    for (const auto& testCase : toUnderscore) {
        EXPECT_EQ(CamelCaseToUnderscoreCase(testCase.Camel), testCase.Underscore) << testCase.Camel;
    }
}

TEST(TEnumTextTest, DecodeIsStrict)
{
    EXPECT_EQ(DecodeEnumValue("foo_bar"), "FooBar");
    EXPECT_EQ(DecodeEnumValue("abc_1"), "Abc_1");
    EXPECT_EQ(DecodeEnumValue("o_k"), "OK");
    EXPECT_EQ(DecodeEnumValue(""), "");

    struct TCase
    {
        TStringBuf Text;
        TStringBuf Proposal;
    };
    // Each proposal is the text converted to camel case and back. For fOo the steps are FOo, then
    // f_oo, because each capital starts a new word.
    const TCase refused[] = {
        {"foo__bar", "foo_bar"},
        {"FooBar", "foo_bar"},
        {"_foo", "foo"},
        {"foo_", "foo"},
        {"fOo", "f_oo"},
    };
    for (const auto& testCase : refused) {
        try {
            DecodeEnumValue(testCase.Text);
            ADD_FAILURE() << "accepted " << testCase.Text;
        } catch (const TSimpleException& ex) {
            EXPECT_EQ(
                ex.GetMesage(),
                Format("Enum value \"%v\" is not in a proper underscore case; did you mean \"%v\"?", testCase.Text, testCase.Proposal));
        }
    }
}

TEST(TEnumTextTest, ParseAndFormat)
{
    EXPECT_EQ(ParseEnum<EErrorCode>("no_such_thing"), EErrorCode::NoSuchThing);
    EXPECT_EQ(ParseEnum<EErrorCode>("o_k"), EErrorCode::OK);
    EXPECT_EQ(ParseEnum<EErrorCode>("abc_1"), EErrorCode::Abc_1);
    // The text is in proper underscore case, so decoding succeeds and gives NoSuch; only the
    // literal lookup fails, which yields an empty result and no exception.
    EXPECT_EQ(TryParseEnum<EErrorCode>("no_such"), std::nullopt);
    // An empty text survives the round trip and is therefore decoded, but no literal is empty.
    EXPECT_EQ(TryParseEnum<EErrorCode>(""), std::nullopt);
    EXPECT_EQ(TryParseEnum<ECodec>("lz4"), ECodec::Lz4);

    try {
        ParseEnum<EErrorCode>("no_such");
        ADD_FAILURE();
    } catch (const TSimpleException& ex) {
        EXPECT_STREQ(ex.what(), "Error parsing EErrorCode value \"no_such\"");
    }
    // A non-canonical text fails in the decoder, even for TryParseEnum.
    EXPECT_THROW(TryParseEnum<EErrorCode>("Generic"), TSimpleException);

    EXPECT_EQ(FormatEnum(EErrorCode::LogLevel), "log_level");
    EXPECT_EQ(FormatEnum(EErrorCode::OK), "o_k");
    // Formatting goes by value, and the search stops at the first literal with value 1, which is
    // Generic.
    EXPECT_EQ(FormatEnum(EErrorCode::Alias), "generic");
    EXPECT_EQ(FormatEnum(static_cast<ECodec>(42)), "ECodec(42)");
    // The underlying type is int, so the sign is kept in the fallback form.
    EXPECT_EQ(FormatEnum(static_cast<EErrorCode>(-42)), "EErrorCode(-42)");

    EXPECT_EQ(Format("%v", EErrorCode::LogLevel), "LogLevel");
    EXPECT_EQ(Format("%lv", EErrorCode::LogLevel), "log_level");
    EXPECT_EQ(Format("%Qlv", EErrorCode::LogLevel), "\"log_level\"");
    EXPECT_EQ(Format("%v", static_cast<ECodec>(42)), "ECodec(42)");
    // The fallback form for a value without a literal ignores the lower-case flag; the type name
    // keeps its case.
    EXPECT_EQ(Format("%lv", static_cast<ECodec>(42)), "ECodec(42)");
    // The formatter of enums, as called directly: the spec's flags up to the conversion.
    TStringBuilder builder;
    TValueFormatter<EErrorCode>::Do(&builder, EErrorCode::LogLevel, "Qlv");
    builder.AppendChar(' ');
    TValueFormatter<EErrorCode>::Do(&builder, EErrorCode::LogLevel, "vl");
    // Q adds no quotes here, so the quotes in the %Qlv result above are not written by this
    // formatter. In the second spec the l comes after the v and has no effect.
    EXPECT_EQ(builder.Flush(), "log_level LogLevel");

    // Every literal survives a round trip through its serialised form.
    for (auto value : TEnumTraits<EErrorCode>::GetDomainValues()) {
        // This holds for Alias too: it is written as generic and read back as Generic, which is
        // the same value.
        EXPECT_EQ(ParseEnum<EErrorCode>(FormatEnum(value)), value);
    }
}

TEST(TEnumCastTest, NarrowsThenChecksTheDomain)
{
    // Each number is cut to the enum's width first; the narrowed value must be declared.
    struct TCase
    {
        long long Value;
        std::optional<int> Expected;
    };
    // The sentinel must not be a declared value of E; otherwise a wrong write on failure could go
    // unseen. Casting such a number to the enum is well defined because the underlying type is
    // fixed.
    auto check = []<class E>(const std::vector<TCase>& cases, E sentinel) {
        for (const auto& testCase : cases) {
            E result = sentinel;
            bool cast = TryEnumCast(testCase.Value, &result);
            EXPECT_EQ(cast, testCase.Expected.has_value()) << TEnumTraits<E>::GetTypeName() << " " << testCase.Value;
            // A failed cast leaves the target alone.
            EXPECT_EQ(static_cast<int>(result), testCase.Expected.value_or(static_cast<int>(sentinel)))
                << TEnumTraits<E>::GetTypeName() << " " << testCase.Value;
        }
    };
    // Only the low 8 bits count: 256 becomes 0, 257 and -255 become 1, and -1 becomes 255, which
    // is not declared.
    std::vector<TCase> unsignedByte{{0, 0}, {1, 1}, {2, {}}, {256, 0}, {257, 1}, {-255, 1}, {-1, {}}};
    check(unsignedByte, static_cast<ECodec>(77));
    // Read as a signed byte, 254 is -2 and therefore declared, while 128 becomes -128 and 255
    // becomes -1, which are not.
    std::vector<TCase> signedByte{
        {1, 1}, {127, 127}, {-2, -2}, {254, -2}, {257, 1}, {128, {}}, {255, {}}, {0, {}}};
    check(signedByte, static_cast<ESignedByte>(50));
    // Cutting to 32 bits drops the 1LL << 32 part, leaving 10 for NoSuchThing and 0 for OK.
    std::vector<TCase> wide{{-3, -3}, {2, 2}, {42, {}}, {(1LL << 32) + 10, 10}, {1LL << 32, 0}};
    check(wide, static_cast<EErrorCode>(99));

    // An alias is a declared value: the result is that value, whichever literal names it.
    EErrorCode code = EErrorCode::OK;
    EXPECT_TRUE(TryEnumCast(1, &code));
    EXPECT_EQ(code, EErrorCode::Alias);
    EXPECT_EQ(code, EErrorCode::Generic);
}

TEST(TBoolTextTest, ParseAndFormat)
{
    struct TCase
    {
        TStringBuf Text;
        std::optional<bool> Expected;
    };
    const TCase cases[] = {
        {"true", true},
        {"1", true},
        {"false", false},
        {"0", false},
        {"True", std::nullopt},
        {"yes", std::nullopt},
        {"on", std::nullopt},
        {"", std::nullopt},
        {"true ", std::nullopt},
    };
    for (const auto& testCase : cases) {
        // Starting from true lets the false rows show that the result was written, and the refused
        // rows show that it was not overwritten with false.
        bool result = true;
        bool parsed = TryParseBool(testCase.Text, &result);
        EXPECT_EQ(parsed, testCase.Expected.has_value()) << testCase.Text;
        if (testCase.Expected) {
            EXPECT_EQ(result, *testCase.Expected);
            // ParseBool is called only for accepted texts, as it would throw for the others and
            // end the test.
            EXPECT_EQ(ParseBool(testCase.Text), *testCase.Expected);
        } else {
            EXPECT_TRUE(result) << "untouched on failure";
        }
    }

    try {
        ParseBool("yes");
        ADD_FAILURE();
    } catch (const TSimpleException& ex) {
        EXPECT_STREQ(ex.what(), "Error parsing boolean value \"yes\"");
    }

    EXPECT_EQ(FormatBool(true), "true");
    EXPECT_EQ(FormatBool(false), "false");
}

} // namespace
} // namespace NZR
