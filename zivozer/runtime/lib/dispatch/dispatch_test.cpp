#include "dispatch.h"

#include <zivozer/api/zivozer.pb.h>
#include <zivozer/runtime/lib/registry/registry.h>

#include <gtest/gtest.h>

#include <util/generic/kexception.h>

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

TEST(ZivozerDispatch, NamesAndClassPaths)
{
    EXPECT_EQ(NZivozer::ImplClassPath("Echo"), "tests.impl:Echo");
    EXPECT_EQ(NZivozer::ImplClassPath("Unknown"), "");

    NZivozer::Initialize();
    const TString pair = NZivozer::ZivozerToImplName("Pair");
    EXPECT_TRUE(pair == "Failing;Empty" || pair == "Empty;Failing") << pair;
    EXPECT_EQ(NZivozer::ZivozerToImplName("Echo"), "Echo");
    EXPECT_EQ(NZivozer::ZivozerToImplName("Failing"), "");

    // "Failing" was asked for as a zivozer name above and now has an empty entry.
    TString names = NZivozer::ListZivozerNames();
    TVector<TString> parts;
    for (size_t start = 0;;) {
        size_t end = names.find(';', start);
        parts.emplace_back(names.substr(start, end == TString::npos ? TString::npos : end - start));
        if (end == TString::npos) {
            break;
        }
        start = end + 1;
    }
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, (TVector<TString>{"Echo", "Failing", "Pair"}));

    NZivozer::Initialize();
    EXPECT_EQ(NZivozer::ZivozerToImplName("Pair").size(), pair.size());
}
