/*
 * Checks that including the bus header is enough to have its codes in the registry, and that the
 * enums convert to text as expected. A second enum reuses code 100 under another namespace to show
 * that a clash is tolerated.
 */
#include <zr/zr/core/misc/bus_error_codes.h>
#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

namespace NZR {

// Another layer's code 100 with the same name, registered after the bus enum.
namespace NBusErrorCodesTestRpc {

DEFINE_ERROR_ENUM(
    ((TransportError)(100)));

} // namespace NBusErrorCodesTestRpc

namespace {

TEST(TBusErrorCodesTest, RegisteredUnderTheirNamespaces)
{
    struct TCase
    {
        int Code;
        const char* Namespace;
        const char* Name;
    };
    const TCase cases[] = {
        {100, "NZR::NBus", "TransportError"},
        {20000, "NZR::NServiceDiscovery", "EndpointSetDoesNotExist"},
        {20001, "NZR::NServiceDiscovery", "EndpointResolveFailed"},
        {20002, "NZR::NServiceDiscovery", "UnknownResolveStatus"},
    };
    for (const auto& testCase : cases) {
        // The lookup goes by number alone, without a namespace, so two enums with the same number
        // compete for one entry.
        const auto* info = TErrorCodeRegistry::Get()->FindStandaloneCode(testCase.Code);
        ASSERT_NE(info, nullptr) << testCase.Code;
        EXPECT_EQ(info->Name, testCase.Name);
        // Code 100 is declared twice; whichever registered first keeps it.
        if (testCase.Code != 100) {
            EXPECT_EQ(info->Namespace, testCase.Namespace);
        } else {
            // Either namespace is accepted, so the test does not depend on the order in which
            // static initialisers of different units run.
            EXPECT_TRUE(info->Namespace == "NZR::NBus" || info->Namespace == "NZR::NBusErrorCodesTestRpc") << info->Namespace;
        }
    }
}

TEST(TBusErrorCodesTest, EnumTraits)
{
    EXPECT_EQ(TEnumTraits<NServiceDiscovery::EErrorCode>::GetTypeName(), "EErrorCode");
    EXPECT_EQ(Format("%v", NServiceDiscovery::EErrorCode::EndpointResolveFailed), "EndpointResolveFailed");
    // A value outside the enum, such as 7, is printed as the type name with the number instead of
    // failing.
    EXPECT_EQ(Format("%v", static_cast<NServiceDiscovery::EErrorCode>(7)), "EErrorCode(7)");
    EXPECT_EQ(static_cast<int>(NBus::EErrorCode::TransportError), 100);
    // The bus code belongs to a separate enum, so the domain holds just the three discovery codes.
    EXPECT_EQ(
        TEnumTraits<NServiceDiscovery::EErrorCode>::GetDomainValues().size(),
        3u);
}

} // namespace
} // namespace NZR
