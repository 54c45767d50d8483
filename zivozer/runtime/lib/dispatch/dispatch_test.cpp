#include "dispatch.h"

#include <zivozer/api/zivozer.pb.h>
#include <zivozer/runtime/lib/registry/registry.h>

#include <gtest/gtest.h>

#include <util/generic/kexception.h>
#include <util/string/split.h>

#include <algorithm>
#include <functional>

namespace {
// Answers with a function of the request; remembers the last request.
class TScriptedWrapper : public NZivozer::IWrapper
{
public:
    using TAnswer = std::function<TMaybe<TString>(const TString&)>;

    TScriptedWrapper(TString zivozerName, TAnswer answer)
        : ZivozerName(std::move(zivozerName))
        , Answer(std::move(answer))
    {
    }

    TString ImplClassPath() const override
    {
        return "tests.impl:" + ZivozerName;
    }
    TString GetZivozerName() override
    {
        return ZivozerName;
    }
    TMaybe<TString> Execute(const TString& request) override
    {
        LastRequest = request;
        return Answer(request);
    }
    TMaybe<TString> GetInitDescription(const TString& request) override
    {
        LastRequest = request;
        return Answer(request);
    }

    TString ZivozerName;
    TAnswer Answer;
    TString LastRequest;
};

TScriptedWrapper EchoWrapper("Echo", [](const TString& request) -> TMaybe<TString> { return "echo:" + request; });
TScriptedWrapper FailingWrapper("Pair", [](const TString&) -> TMaybe<TString> { return {}; });
TScriptedWrapper EmptyWrapper("Pair", [](const TString&) -> TMaybe<TString> { return TString(); });

NZivozer::TRegHelper EchoReg("Echo", &EchoWrapper);
NZivozer::TRegHelper FailingReg("Failing", &FailingWrapper);
NZivozer::TRegHelper EmptyReg("Empty", &EmptyWrapper);

TString Instance(const TString& name, const TString& id)
{
    zivozer::JobInstance instance;
    instance.set_id(id);
    instance.mutable_statement()->set_name(name);
    return TString(instance.SerializeAsString());
}

TString Statement(const TString& name)
{
    zivozer::JobStatement statement;
    statement.set_name(name);
    return TString(statement.SerializeAsString());
}

// The message of the exception thrown by f, or "" when none was thrown.
TString Failure(const std::function<void()>& f)
{
    try {
        f();
    } catch (const kexception& e) {
        return e.what();
    }
    return {};
}

bool EndsWith(const TString& s, const TString& suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}

TEST(ZivozerDispatch, HandsTheRequestBytesUnchangedAndReturnsTheAnswer)
{
    // An unknown field survives: the implementation gets the caller's bytes, not a re-serialization.
    TString request = Instance("Echo", "id-1") + TString("\xa8\x1f\x07", 3);
    EXPECT_EQ(NZivozer::Execute(request), "echo:" + request);
    EXPECT_EQ(EchoWrapper.LastRequest, request);

    TString statement = Statement("Echo");
    EXPECT_EQ(NZivozer::GetInitDescription(statement), "echo:" + statement);
}

TEST(ZivozerDispatch, AnEmptyAnswerIsAnAnswer)
{
    EXPECT_EQ(NZivozer::Execute(Instance("Empty", "x")), "");
    EXPECT_EQ(NZivozer::GetInitDescription(Statement("Empty")), "");
}

TEST(ZivozerDispatch, Failures)
{
    const TString prefix = "zivozer/runtime/lib/dispatch/dispatch.cpp:";
    struct TCase
    {
        std::function<void()> Call;
        TString Message;
    };
    const TCase cases[] = {
        {[] { NZivozer::Execute(TString("\xff\xff\xff", 3)); }, "Invalid request"},
        {[] { NZivozer::GetInitDescription(TString("\x0a\x05"
                                                   "ab",
                  4)); }, "Invalid request"},
        {[] { NZivozer::Execute(""); }, "Cannot find zivozer ''"},
        {[] { NZivozer::Execute(Instance("Unknown", "1")); }, "Cannot find zivozer 'Unknown'"},
        {[] { NZivozer::GetInitDescription(Statement("Unknown")); }, "Cannot find zivozer 'Unknown'"},
        {[] { NZivozer::Execute(Instance("Failing", "id-7")); }, "Request execution failed: zivozer=Failing, id=id-7"},
        {[] { NZivozer::Execute(Instance("Failing", "")); }, "Request execution failed: zivozer=Failing, id="},
        {[] { NZivozer::GetInitDescription(Statement("Failing")); }, "Init description evaluation failed: zivozer=Failing"},
    };
    for (const TCase& c : cases) {
        const TString message = Failure(c.Call);
        EXPECT_TRUE(message.StartsWith(prefix)) << message;
        EXPECT_TRUE(EndsWith(message, ": " + c.Message)) << message << " / expected " << c.Message;
    }
}

// A request is parsed whole: what the parser accepts is dispatched by the name and id
// it reads (a repeated field counts with its last value, statements given in parts
// merge, a field of an unexpected wire type is an unknown field) with its bytes
// unchanged, and what it refuses anywhere in the job is an invalid request.
TEST(ZivozerDispatch, RequestsAreParsedWhole)
{
    zivozer::JobInstance full;
    full.set_id("full-id");
    full.set_run_id("run");
    full.set_description("a job");
    full.mutable_statement()->set_name("Failing");
    full.mutable_statement()->mutable_input()->set_type_url("type.googleapis.com/zivozer.JobStatement");
    full.mutable_statement()->mutable_input()->set_value(TString("\x0a\x03"
                                                                 "abc",
        5));
    auto* entry = full.mutable_statement()->mutable_ctx()->add_entries();
    entry->set_name("sched");
    entry->set_service_name_ctx("zivozer.Sched");
    full.mutable_statement()->mutable_requirements();

    zivozer::JobInstance nameOnly;
    nameOnly.mutable_statement()->set_name("Failing");
    zivozer::JobInstance ctxOnly;
    ctxOnly.mutable_statement()->mutable_ctx()->add_entries()->set_name("x");

    const TString valid[] = {
        TString(full.SerializeAsString()),
        Instance("Failing", ""),
        Instance("Failing", "first") + Instance("Failing", "second"), // the last id counts
        TString(nameOnly.SerializeAsString()) + TString(ctxOnly.SerializeAsString()), // the statements merge
        Instance("Failing", "x") + TString("\x08\x07", 2), // field 1 as a number: unknown
        Instance("Failing", "x") + TString("\x7b\x08\x01\x7c", 4), // a group of an unknown field
        Instance("Failing", "x") + TString("\x2d\x01\x02\x03\x04", 5), // field 5 as fixed32: unknown
    };
    for (const TString& request : valid) {
        zivozer::JobInstance parsed;
        ASSERT_TRUE(parsed.ParseFromString(request));
        const TString expected = "Request execution failed: zivozer=" + TString(parsed.statement().name()) + ", id=" + TString(parsed.id());
        const TString message = Failure([&] { NZivozer::Execute(request); });
        EXPECT_TRUE(EndsWith(message, ": " + expected)) << message << " / expected " << expected;
        EXPECT_EQ(FailingWrapper.LastRequest, request);
    }

    const TString invalid[] = {
        TString("\x0a\x05"
                "ab",
            4), // the id runs past the end
        TString("\x2a\x04\x0a\x05"
                "Echo",
            8), // the statement's name runs past the statement
        TString("\x00\x01", 2), // field number 0
        TString("\x0f", 1), // wire type 7
        TString("\x0c", 1), // an end of group with no group
        TString("\x0b\x08\x01", 3), // a group that never ends
        TString("\x80", 1), // a tag cut short
        TString("\x0a\x02\xc3\x28", 4), // an id that is not UTF-8
        TString("\x2a\x04\x0a\x02\xff\xfe", 6), // a name that is not UTF-8
        // statement {name: "Echo", ctx: <bytes that are no Context>}: deep in the job
        TString("\x2a\x0a\x0a\x04"
                "Echo"
                "\x1a\x02\xff\xff",
            12),
    };
    for (const TString& request : invalid) {
        zivozer::JobInstance parsed;
        EXPECT_FALSE(parsed.ParseFromString(request));
        const TString message = Failure([&] { NZivozer::Execute(request); });
        EXPECT_TRUE(EndsWith(message, ": Invalid request")) << message;
    }

    // statement {name: "Echo", input: <bytes that are no Any>}
    const TString statement("\x0a\x04"
                            "Echo"
                            "\x12\x01\xff",
        9);
    zivozer::JobStatement parsedStatement;
    EXPECT_FALSE(parsedStatement.ParseFromString(statement));
    const TString message = Failure([&] { NZivozer::GetInitDescription(statement); });
    EXPECT_TRUE(EndsWith(message, ": Invalid request")) << message;
}

TEST(ZivozerDispatch, ClassPaths)
{
    EXPECT_EQ(NZivozer::ImplClassPath("Echo"), "tests.impl:Echo");
    EXPECT_EQ(NZivozer::ImplClassPath("Unknown"), "");
}

namespace {
// Splits at every ';', keeping empty tokens, so that a stray separator shows.
TVector<TString> SortedParts(const TString& joined)
{
    TVector<TString> parts = SplitString(joined.data(), joined.size(), ";", 0, KEEP_EMPTY_TOKENS);
    std::sort(parts.begin(), parts.end());
    return parts;
}
}

TEST(ZivozerDispatch, NamesJoinedWithSemicolons)
{
    NZivozer::Initialize();

    // Both implementations of "Pair", joined by one ';' in the index's order.
    const TVector<TStringBuf>& pair = NZivozer::Registry()->FindImpl("Pair");
    ASSERT_EQ(pair.size(), 2u);
    const TString pairJoined = TString(pair[0]) + ";" + TString(pair[1]);
    EXPECT_TRUE(pairJoined == "Failing;Empty" || pairJoined == "Empty;Failing") << pairJoined;

    const std::pair<TString, TString> cases[] = {
        {"Pair", pairJoined},
        {"Echo", "Echo"},
        {"Failing", ""}, // an implementation name, not a zivozer name
    };
    for (const auto& [zivozerName, expected] : cases) {
        EXPECT_EQ(NZivozer::ZivozerToImplName(zivozerName), expected) << zivozerName;
    }

    // The names asked for above stay in the index, with empty lists, until the next Initialize.
    EXPECT_EQ(SortedParts(NZivozer::ListZivozerNames()), (TVector<TString>{"Echo", "Failing", "Pair"}));
    NZivozer::Initialize();
    EXPECT_EQ(SortedParts(NZivozer::ListZivozerNames()), (TVector<TString>{"Echo", "Pair"}));
    EXPECT_EQ(NZivozer::ZivozerToImplName("Pair"), pairJoined);
}
