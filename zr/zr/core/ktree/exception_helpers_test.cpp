/*
 * Checks the error helpers that need no node. Each is called through a closure, and the caught
 * exception must have the exact code and message, with no attributes or inner errors. A further
 * call covers the optional resolve type, and the last test pins a code's name and number.
 */
#include <zr/zr/core/ktree/exception_helpers.h>

#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/ktree/attributes.h>

#include <gtest/gtest.h>

#include <functional>

namespace NZR::NKTree {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TTreeExceptionHelpersTest, CodesAndMessages)
{
    struct TCase
    {
        std::function<void()> Throw;
        // A plain integer, since the rows mix codes of different origin: 500 for ResolveError, 1
        // for Generic and 103 for an unsupported method.
        int Code;
        TString Message;
    };
    std::vector<TCase> cases{
        {[] { ThrowNoSuchAttribute("a/b"); }, 500, "Attribute \"a\\/b\" is not found"},
        {[] { ThrowNoSuchCustomAttribute("q\""); }, 500, "Custom attribute \"q\\\"\" is not found"},
        {[] { ThrowNoSuchBuiltinAttribute("\t"); }, 500, "Builtin attribute \"\\x09\" is not found"},
        {[] { ThrowCannotRemoveAttribute("x"); }, 1, "Attribute \"x\" cannot be removed"},
        {[] { ThrowCannotSetBuiltinAttribute("@y"); }, 1, "Builtin attribute \"\\@y\" cannot be set"},
        {[] { ThrowMethodNotSupported("Get"); }, 103, "Method Get is not supported"},
    };
    for (const auto& testCase : cases) {
        try {
            testCase.Throw();
            // Reached only if the helper returned; without it, a helper that throws nothing would
            // pass unnoticed.
            ADD_FAILURE() << testCase.Message;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(static_cast<int>(ex.Error().GetCode()), testCase.Code) << testCase.Message;
            EXPECT_EQ(ex.Error().GetMessage(), testCase.Message);
            EXPECT_TRUE(ex.Error().Attributes().ListKeys().empty()) << testCase.Message;
            EXPECT_TRUE(ex.Error().InnerErrors().empty());
        }
    }

    try {
        ThrowMethodNotSupported("Get", TString("self"));
    } catch (const TErrorException& ex) {
        auto resolveType = ex.Error().Attributes().FindKson("resolve_type");
        ASSERT_TRUE(resolveType);
        // Attributes are stored as KSON, so the expected text comes from the same conversion and
        // not from the bare word.
        EXPECT_EQ(resolveType.ToString(), NKson::ConvertToKsonString(TStringBuf("self")).ToString());
    }
}

TEST(TTreeExceptionHelpersTest, CodesAreRegistered)
{
    EXPECT_EQ(Format("%v", EErrorCode::MaxKeyLengthViolation), "MaxKeyLengthViolation");
    EXPECT_EQ(static_cast<int>(EErrorCode::MaxChildCountViolation), 502);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
