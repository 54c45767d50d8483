#include "kson_corpus.h"
#include "kson_event_log.h"
#include "parser.h"
#include "pull_parser.h"
#include "pull_parser_test_helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace NZR::NKson {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

struct TOutcome
{
    bool Ok = false;
    std::string Events;
    std::string Error;
    //! Pull parser: the bytes consumed.
    uint64_t Read = 0;
};

TOutcome RunPush(TStringBuf text, EKsonType type, int limit = 256)
{
    TKsonEventLog log;
    TOutcome outcome;
    try {
        TKsonParserConfig config;
        config.MaxNestingLevel = limit;
        ParseKsonStringBuffer(text, type, &log, config);
        outcome.Ok = true;
    } catch (const TErrorException& ex) {
        outcome.Error = InnermostMessage(ex.Error());
    }
    outcome.Events = std::string(log.GetLog());
    return outcome;
}

TOutcome RunPull(TStringBuf text, EKsonType type, size_t blockSize, int limit = 256)
{
    TKsonEventLog log;
    TOutcome outcome;
    try {
        TChunkedInput input(text, blockSize);
        outcome.Read = PullToConsumer(&input, type, &log, limit);
        outcome.Ok = true;
    } catch (const TErrorException& ex) {
        outcome.Error = InnermostMessage(ex.Error());
    }
    outcome.Events = std::string(log.GetLog());
    return outcome;
}

// Push and pull parsers accept and reject the same documents and, for the accepted
// ones, deliver the same events, whatever the block size of the pull parser's input.
// Where a NUL byte ends the document, the pull parser reads nothing after it while the
// push parser also requires that only whitespace and NUL bytes follow: the two agree on
// the bytes before the NUL.
TEST(TPullParserAgreementTest, SharedCorpus)
{
    for (const auto& testCase : GetKsonCorpus()) {
        auto push = RunPush(testCase.Text, testCase.Type);
        for (size_t blockSize : {size_t(1) << 20, size_t(1), size_t(3)}) {
            auto pull = RunPull(testCase.Text, testCase.Type, blockSize);
            auto pushOfRead = pull.Ok ? RunPush(testCase.Text.substr(0, pull.Read), testCase.Type) : push;
            EXPECT_EQ(pull.Ok, pushOfRead.Ok)
                << testCase.Name << " (block " << blockSize << "): pull error " << pull.Error
                << "; push error " << pushOfRead.Error;
            if (pull.Ok && !push.Ok) {
                ASSERT_LT(pull.Read, testCase.Text.size()) << testCase.Name;
                EXPECT_EQ(testCase.Text[pull.Read], '\0') << testCase.Name;
            }
            if (pull.Ok) {
                EXPECT_EQ(pull.Events, pushOfRead.Events) << testCase.Name;
            }
            if (testCase.Valid && pull.Ok) {
                EXPECT_EQ(pull.Events, std::string(testCase.Expected)) << testCase.Name;
            }
        }
        EXPECT_EQ(push.Ok, testCase.Valid) << testCase.Name;
    }
}

// The parsers count nesting differently: the push parser counts nodes (a limit of L
// allows L nodes: L - 1 lists around a scalar, or L empty lists), the pull parser counts
// open lists, maps and attribute maps (a limit of L allows L - 1 of them).
TEST(TPullParserAgreementTest, NestingCountsDiffer)
{
    struct TCase
    {
        std::string Text;
        int Limit;
        bool PushOk;
        bool PullOk;
    };
    std::vector<TCase> cases = {
        {"[]", 1, true, false},
        {"[1]", 1, false, false},
        {"1", 1, true, true},
        {"[[]]", 2, true, false},
        {"[[1]]", 3, true, true},
        {"<a=1>2", 2, true, true},
        {"<a=<b=1>2>3", 3, true, true},
        {"[<a=1>2]", 2, false, false},
        {"{a=[]}", 2, true, false},
        {std::string(255, '[') + "1" + std::string(255, ']'), 256, true, true},
        {std::string(256, '[') + "1" + std::string(256, ']'), 256, false, false},
        {std::string(256, '[') + std::string(256, ']'), 256, true, false},
    };
    for (const auto& testCase : cases) {
        auto push = RunPush(testCase.Text, EKsonType::Node, testCase.Limit);
        auto pull = RunPull(testCase.Text, EKsonType::Node, 1 << 20, testCase.Limit);
        EXPECT_EQ(push.Ok, testCase.PushOk) << testCase.Text.substr(0, 20) << " " << testCase.Limit << ": " << push.Error;
        EXPECT_EQ(pull.Ok, testCase.PullOk) << testCase.Text.substr(0, 20) << " " << testCase.Limit << ": " << pull.Error;
        if (!pull.Ok) {
            EXPECT_EQ(pull.Error, "Depth limit exceeded while parsing KSON");
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKson
