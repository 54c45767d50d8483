#include <zr/zr/core/misc/error.h>
#include <zr/zr/core/misc/error_proto.h>

#include <library/cpp/zr/exception/exception.h>
#include <library/cpp/zr/string/enum.h>

#include <util/system/getpid.h>
#include <util/system/thread.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TErrorTest, OkValues)
{
    TError ok;
    EXPECT_TRUE(ok.IsOK());
    EXPECT_EQ(ToString(ok), "OK");

    TError zero(EErrorCode::OK, "details");
    EXPECT_TRUE(zero.IsOK());
    EXPECT_EQ(zero.GetMessage(), "details");
    EXPECT_FALSE(zero.HasOriginAttributes());
    EXPECT_EQ(ToString(zero), "OK");

    TError copy(zero);
    EXPECT_TRUE(copy.IsOK());
    EXPECT_EQ(copy.GetMessage(), "");

    TError mutated;
    mutated.MutableAttributes();
    EXPECT_TRUE(mutated.IsOK());

    TError noOrigin;
    noOrigin.SetCode(EErrorCode::Generic);
    EXPECT_FALSE(noOrigin.IsOK());
    EXPECT_FALSE(noOrigin.HasOriginAttributes());
    EXPECT_FALSE(noOrigin.HasDatetime());
    EXPECT_EQ(noOrigin.GetPid(), 0);
}

TEST(TErrorTest, FluentBuildingCapturesOrigin)
{
    auto before = TInstant::Now();
    TError inner("inner failure");
    TError error = TError(EErrorCode::Timeout, "Request %v timed out after %v attempts", "req", 3)
        << TErrorAttribute("path", TString("//tmp"))
        << TErrorAttribute("count", 1)
        << TErrorAttribute("count", 2)
        << TErrorAttribute("size", 5UL)
        << inner
        << TError();

    EXPECT_FALSE(error.IsOK());
    EXPECT_EQ(error.GetCode(), EErrorCode::Timeout);
    EXPECT_EQ(error.GetMessage(), "Request req timed out after 3 attempts");
    EXPECT_TRUE(error.HasOriginAttributes());
    EXPECT_FALSE(error.GetHost().empty());
    EXPECT_GE(error.GetDatetime(), before);
    EXPECT_EQ(error.GetPid(), GetPID());
    EXPECT_EQ(error.GetTid(), TThread::CurrentThreadId());
    EXPECT_EQ(error.GetFid(), 0u);
    ASSERT_EQ(error.Attributes().ListPairs().size(), 3u);
    EXPECT_EQ(*error.Attributes().FindKson("count"), NKson::ConvertToKsonString(int64_t(2)).ToString());
    ASSERT_EQ(error.InnerErrors().size(), 2u);
    EXPECT_EQ(error.InnerErrors()[0].GetMessage(), "inner failure");
    EXPECT_EQ(error.InnerErrors()[0].GetCode(), EErrorCode::Generic);
    EXPECT_TRUE(error.InnerErrors()[1].IsOK());

    // A literal without arguments is the message as is.
    EXPECT_EQ(TError("100%% sure").GetMessage(), "100%% sure");
    EXPECT_EQ(TError("%v%%", 100).GetMessage(), "100%");
}

DEFINE_ENUM(ETestParserState,
    (AfterKey)
    (InsideListFragment)
);

TEST(TErrorTest, EnumAttributesAreWrittenInUnderscoreCase)
{
    auto error = TError("x")
        << TErrorAttribute("state", ETestParserState::InsideListFragment)
        << TErrorAttribute("unknown", static_cast<ETestParserState>(7));
    EXPECT_EQ(*error.Attributes().FindKson("state"), NKson::ConvertToKsonString(TStringBuf("inside_list_fragment")).ToString());
    EXPECT_EQ(*error.Attributes().FindKson("unknown"), NKson::ConvertToKsonString(TStringBuf("ETestParserState(7)")).ToString());
}

TEST(TErrorTest, ThrownAndCaughtAsException)
{
    auto original = TError(EErrorCode::Canceled, "stopped") << TErrorAttribute("key", "value") << TError("cause");
    try {
        original.ThrowOnError();
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(TStringBuf(ex.what()), ToString(original));
        EXPECT_EQ(ex.what(), ex.what());
        TError back(ex);
        EXPECT_EQ(back.GetCode(), EErrorCode::Canceled);
        EXPECT_EQ(back.GetMessage(), "stopped");
        EXPECT_EQ(back.GetDatetime(), original.GetDatetime());
        EXPECT_EQ(back.InnerErrors().size(), 1u);
        EXPECT_EQ(ToString(back), ToString(original));
    }

    TErrorOr<int> value(42);
    EXPECT_EQ(value.ValueOrThrow(), 42);
    TErrorOr<int> failed(TError("bad"));
    EXPECT_THROW(failed.ValueOrThrow(), TErrorException);

    EXPECT_STREQ((TErrorException() <<= TError(EErrorCode::OK, "x")).what(), "OK");
}

TEST(TErrorTest, FromExceptions)
{
    TError fromStd(std::runtime_error("boom"));
    EXPECT_EQ(fromStd.GetCode(), EErrorCode::Generic);
    EXPECT_EQ(fromStd.GetMessage(), "boom");

    try {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            throw TCompositeException("outer", std::current_exception());
        }
    } catch (const std::exception& ex) {
        TError error(ex);
        EXPECT_EQ(error.GetMessage(), "outer");
        ASSERT_EQ(error.InnerErrors().size(), 1u);
        EXPECT_EQ(error.InnerErrors()[0].GetMessage(), "inner");
    }

    auto system = TError::FromSystem(ENOENT);
    EXPECT_EQ(static_cast<int>(system.GetCode()), 4200 + ENOENT);
    EXPECT_EQ(*system.Attributes().FindKson("errno"), NKson::ConvertToKsonString(int64_t(ENOENT)).ToString());
}

TEST(TErrorTest, TextForm)
{
    TError leaf;
    leaf.SetCode(EErrorCode::Generic).SetMessage("leaf");
    TError middle;
    middle.SetCode(-7).SetMessage("middle");
    middle = middle << leaf;
    TError top;
    top.SetCode(100).SetMessage("top");
    top = top
        << TErrorAttribute("a_very_long_attribute_key", -5)
        << TErrorAttribute("s", "text")
        << TErrorAttribute("flag", true)
        << middle;

    EXPECT_EQ(ToString(top),
        "top\n"
        "    code            100\n"
        "    a_very_long_attribute_key -5\n"
        "    s               text\n"
        "    flag            true\n"
        "\n"
        "  middle\n"
        "      code            -7\n"
        "\n"
        "    leaf\n");

    auto withOrigin = TError("x");
    auto text = ToString(withOrigin);
    EXPECT_NE(text.find("\n    origin          "), TString::npos);
    EXPECT_NE(text.find(Format("(pid %v, tid %llx, fid 0)", GetPID(), (unsigned long long)TThread::CurrentThreadId())), TString::npos);
    EXPECT_NE(text.find("\n    datetime        "), TString::npos);
    EXPECT_EQ(text.find("code"), TString::npos);
    EXPECT_EQ(Format("%v", leaf), "leaf\n");
}

TEST(TErrorTest, TraverseVisitsDepthFirst)
{
    auto error = TError("root") << (TError("A") << TError("A1")) << TError("B");
    std::vector<std::pair<TString, int>> visited;
    TraverseError(error, [&] (const TError& e, int depth) { visited.emplace_back(e.GetMessage(), depth); });
    std::vector<std::pair<TString, int>> expected{{"root", 0}, {"A", 1}, {"A1", 2}, {"B", 1}};
    EXPECT_EQ(visited, expected);
}

TEST(TErrorProtoTest, RoundTrip)
{
    auto error = TError(EErrorCode::Timeout, "outer")
        << TErrorAttribute("zeta", 1)
        << TErrorAttribute("alpha", "a")
        << (TError("inner") << TError(EErrorCode::Canceled, "deepest"));

    NProto::TError proto;
    ToProto(&proto, error);
    EXPECT_EQ(proto.code(), 3);
    ASSERT_GE(proto.attributes().attributes_size(), 2);
    EXPECT_EQ(proto.attributes().attributes(0).key(), "alpha");
    EXPECT_EQ(proto.attributes().attributes(1).key(), "zeta");
    EXPECT_EQ(proto.attributes().attributes(2).key(), "host");
    EXPECT_TRUE(proto.IsInitialized());

    auto bytes = proto.SerializeAsString();
    NProto::TError parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));

    TError back;
    FromProto(&back, parsed);
    EXPECT_EQ(back.GetCode(), EErrorCode::Timeout);
    EXPECT_EQ(back.GetMessage(), "outer");
    EXPECT_EQ(back.GetHost(), error.GetHost());
    EXPECT_EQ(back.GetPid(), error.GetPid());
    EXPECT_EQ(back.GetTid(), error.GetTid());
    EXPECT_EQ(back.GetDatetime(), error.GetDatetime());
    EXPECT_EQ(back.Attributes().ListPairs().size(), 2u);
    ASSERT_EQ(back.InnerErrors().size(), 1u);
    ASSERT_EQ(back.InnerErrors()[0].InnerErrors().size(), 1u);
    EXPECT_EQ(back.InnerErrors()[0].InnerErrors()[0].GetMessage(), "deepest");
    // Free attributes come back sorted by key.
    EXPECT_EQ(back.Attributes().ListPairs()[0].first, "alpha");
    EXPECT_EQ(*back.Attributes().FindKson("zeta"), *error.Attributes().FindKson("zeta"));

    // The copy owns its host text.
    TError copy;
    {
        TError temporary = back;
        copy = temporary;
    }
    EXPECT_EQ(copy.GetHost(), error.GetHost());
}

TEST(TErrorProtoTest, OkAndSystemKeys)
{
    NProto::TError proto;
    ToProto(&proto, TError());
    EXPECT_EQ(proto.code(), 0);
    EXPECT_FALSE(proto.has_message());

    NProto::TError okWithDetails;
    okWithDetails.set_code(0);
    okWithDetails.set_message("ignored");
    TError ok("x");
    FromProto(&ok, okWithDetails);
    EXPECT_TRUE(ok.IsOK());
    EXPECT_EQ(ok.GetMessage(), "");

    NProto::TError withPid;
    withPid.set_code(3);
    auto* entry = withPid.mutable_attributes()->add_attributes();
    entry->set_key("pid");
    entry->set_value(NKson::ConvertToKsonString(int64_t(7)).ToString());
    auto* trace = withPid.mutable_attributes()->add_attributes();
    trace->set_key("trace_id");
    trace->set_value(NKson::ConvertToKsonString(uint64_t(5)).ToString());
    TError error;
    FromProto(&error, withPid);
    EXPECT_EQ(error.GetPid(), 7);
    EXPECT_FALSE(error.HasOriginAttributes());
    EXPECT_TRUE(error.Attributes().empty());
    EXPECT_EQ(error.GetTraceId(), TGuid(uint64_t(5), uint64_t(0)));

    NProto::TError badPid;
    badPid.set_code(3);
    auto* bad = badPid.mutable_attributes()->add_attributes();
    bad->set_key("pid");
    bad->set_value(NKson::ConvertToKsonString(TStringBuf("seven")).ToString());
    TError partial;
    try {
        FromProto(&partial, badPid);
        FAIL();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Error parsing attribute \"pid\"");
        EXPECT_EQ(ex.Error().InnerErrors().size(), 1u);
    }
    EXPECT_NE(partial.Attributes().FindKson("pid"), nullptr);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
