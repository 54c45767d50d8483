/*
 * Checks error code conversion, name parsing, range arithmetic and the collision rules of the
 * process-wide registry. The enums of the header are registered before main, so the lookup tests
 * read the live registry without any set-up. Registrations cannot be undone, so the tests that add
 * ranges or expect a fatal collision do it in child processes, and the parent's registry stays as
 * it was. Only the test of code 100 leaves an entry behind.
 */
#include <zr/zr/core/misc/error_code.h>

#include <gtest/gtest.h>

#include <unistd.h>

namespace NZR {
namespace NTestDuplicate {

// Declared with the plain enum macro, so nothing registers it before main. Otherwise the first
// registration in the child below would already be a duplicate.
DEFINE_ENUM(EErrorCode,
    ((First)(77001)));

} // namespace NTestDuplicate

namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TErrorCodeRegistryTest, CoreAndNetworkCodesAreRegistered)
{
    struct TCase
    {
        int Code;
        const char* Namespace;
        const char* Name;
    };
    const TCase cases[] = {
        {0, "NZR", "OK"},
        {1, "NZR", "Generic"},
        {2, "NZR", "Canceled"},
        {3, "NZR", "Timeout"},
        {4, "NZR", "FutureCombinerFailure"},
        {5, "NZR", "FutureCombinerShortcut"},
        {1500, "NZR::NNet", "Aborted"},
        {1501, "NZR::NNet", "ResolveTimedOut"},
    };
    for (const auto& testCase : cases) {
        const auto* info = TErrorCodeRegistry::Get()->FindStandaloneCode(testCase.Code);
        // Stops the test on a missing code, before the null pointer is used.
        ASSERT_NE(info, nullptr) << testCase.Code;
        EXPECT_EQ(info->Namespace, testCase.Namespace);
        EXPECT_EQ(info->Name, testCase.Name);
    }
    EXPECT_EQ(ToString(*TErrorCodeRegistry::Get()->FindStandaloneCode(2)), "NZR::EErrorCode::Canceled");
    EXPECT_EQ(ToString(*TErrorCodeRegistry::Get()->FindStandaloneCode(1501)), "NZR::NNet::EErrorCode::ResolveTimedOut");
    // An empty namespace leaves out the leading "::" as well.
    EXPECT_EQ(ToString(TErrorCodeInfo{"", "Foo"}), "EErrorCode::Foo");
}

TEST(TErrorCodeTest, ConvertsAndCompares)
{
    TErrorCode code(EErrorCode::Canceled);
    EXPECT_EQ(static_cast<int>(code), 2);
    EXPECT_TRUE(TErrorCode(2) == EErrorCode::Canceled);
    EXPECT_FALSE(TErrorCode(3) == EErrorCode::Canceled);
    // 7 is not a declared value, so the text falls back to the enum name with the number.
    EXPECT_EQ(TEnumTraits<EErrorCode>::ToString(static_cast<EErrorCode>(7)), "EErrorCode(7)");
}

TEST(TErrorCodeRegistryTest, ParseNamespace)
{
    EXPECT_EQ(TErrorCodeRegistry::ParseNamespace(typeid(EErrorCode)), "NZR");
    EXPECT_EQ(TErrorCodeRegistry::ParseNamespace(typeid(NNet::EErrorCode)), "NZR::NNet");
}

TEST(TErrorCodeRegistryTest, RangesAndTexts)
{
    // Only the first range is asked for a code's info, so the other two can do without a
    // formatter.
    TErrorCodeRangeInfo a{10, 20, "A", [](int code) { return Format("C%v", code); }};
    TErrorCodeRangeInfo b{20, 30, "B", {}};
    TErrorCodeRangeInfo c{21, 30, "C", {}};
    // The two ranges share just the code 20; starting one later, at 21, they are apart.
    EXPECT_TRUE(a.Intersects(b));
    EXPECT_FALSE(a.Intersects(c));
    EXPECT_TRUE(a.Contains(10));
    EXPECT_TRUE(a.Contains(20));
    EXPECT_FALSE(a.Contains(21));
    EXPECT_EQ(ToString(a), "10-20");
    EXPECT_EQ(ToString(a.Get(15)), "A::EErrorCode::C15");
}

using TErrorCodeRegistryDeathTest = ::testing::Test;

TEST_F(TErrorCodeRegistryDeathTest, DuplicateCodeIsFatal)
{
    // Code 1 has been in the registry since before main, so this one call is already a duplicate,
    // even with the same names. The pattern is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(
        TErrorCodeRegistry::Get()->RegisterErrorCode(1, TErrorCodeInfo{"NZR", "Generic"}),
        "Duplicate error code \\(Code: 1, StoredCodeInfo: NZR::EErrorCode::Generic, NewCodeInfo: NZR::EErrorCode::Generic\\)");
}

TEST_F(TErrorCodeRegistryDeathTest, CodeHundredMayRepeat)
{
    auto* registry = TErrorCodeRegistry::Get();
    registry->RegisterErrorCode(100, TErrorCodeInfo{"NZR::NBus", "TransportError"});
    registry->RegisterErrorCode(100, TErrorCodeInfo{"NZR::NRpc", "TransportError"});
    // The second call returns quietly and changes nothing, so the first namespace is still found.
    EXPECT_EQ(registry->FindStandaloneCode(100)->Namespace, "NZR::NBus");
}

TEST_F(TErrorCodeRegistryDeathTest, RangeConflictsAreFatal)
{
    auto formatter = [](int code) { return Format("E%v", code); };

    EXPECT_DEATH(TErrorCodeRegistry::Get()->RegisterErrorCodeRange(20, 10, "X", formatter), "ZR_VERIFY\\(from <= to\\)");

    // Both calls must run in the same child, as the parent never sees the first range. The ranges
    // meet in the single code 90020.
    EXPECT_DEATH({
        TErrorCodeRegistry::Get()->RegisterErrorCodeRange(90010, 90020, "X", formatter);
        TErrorCodeRegistry::Get()->RegisterErrorCodeRange(90020, 90030, "Y", formatter);
    },
        "Intersecting error code ranges registered \\(FirstRange: 90010-90020, SecondRange: 90020-90030\\)");

    // Registering 91005 inside the stored range passes by itself. The unrelated range 92000 then
    // triggers the check of the whole table, which finds the clash, so the third call is needed.
    EXPECT_DEATH({
        TErrorCodeRegistry::Get()->RegisterErrorCodeRange(91000, 91010, "NZR::ERange", formatter);
        TErrorCodeRegistry::Get()->RegisterErrorCode(91005, TErrorCodeInfo{"NZR::NLate", "Late"});
        TErrorCodeRegistry::Get()->RegisterErrorCodeRange(92000, 92000, "Z", formatter);
    },
        "Error code range contains another registered code \\(Range: 91000-91010, Code: 91005, "
        "RangeCodeInfo: NZR::ERange::EErrorCode::E91005, StandaloneCodeInfo: NZR::NLate::EErrorCode::Late\\)");

    // A range that overlaps no code is accepted (in a child as well: a registration stays
    // for the life of the process).
    EXPECT_EXIT({
        TErrorCodeRegistry::Get()->RegisterErrorCodeRange(93000, 93000, "W", formatter);
        _exit(0);
    },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TErrorCodeRegistryDeathTest, DuplicateEnumRegistrationIsFatal)
{
    // In children, as a registration stays for the life of the process: the first is
    // accepted, the second is fatal.
    EXPECT_EXIT({
        NDetail::RegisterErrorEnum<NTestDuplicate::EErrorCode>();
        _exit(0);
    },
        ::testing::ExitedWithCode(0), "");
    // The pattern stops after the stored info, as a match on part of the child's error output is
    // enough. The clean exit above shows that the second call is the one that dies.
    EXPECT_DEATH({
        NDetail::RegisterErrorEnum<NTestDuplicate::EErrorCode>();
        NDetail::RegisterErrorEnum<NTestDuplicate::EErrorCode>();
    },
        "Duplicate error code \\(Code: 77001, StoredCodeInfo: NZR::NTestDuplicate::EErrorCode::First");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
