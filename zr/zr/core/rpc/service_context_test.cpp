/*
 * Tests of the base request context, driven through a small subclass that notes the order of its
 * hook calls and does no transport work. A typical test builds a request message, makes a context
 * over it, replies, and then checks the response parts, the parsed response header, the hook order
 * or the captured log text. The subclass sends nothing, so results can be read as soon as Reply
 * returns. A context replies once, so tests that need several outcomes make a fresh context for
 * each. The last test covers the calls that must abort the process.
 */
#include <zr/zr/core/rpc/message.h>
#include <zr/zr/core/rpc/server_detail.h>
#include <zr/zr/core/rpc/service_context_test_helpers.h>

#include <zr/zr/core/misc/error_proto.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <thread>

namespace NZR::NRpc {
namespace {

using NLogging::ELogLevel;

////////////////////////////////////////////////////////////////////////////////

TSharedRef Bytes(TStringBuf text)
{
    return TSharedRef::FromString(TString(text));
}

// The separator goes in once the result has text, so "A" and "Path: /a" give "A, Path: /a". An
// empty item after a non-empty one would still leave a trailing ", ", which lets the log tests
// notice an empty info that was recorded.
TString Join(const TCompactVector<TString, 4>& items)
{
    TString result;
    for (const auto& item : items) {
        if (!result.empty()) {
            result += ", ";
        }
        result += item;
    }
    return result;
}

// Records its hooks in order and logs one line per request and response.
class TTestServiceContext
    : public TServiceContextBase
{
public:
    TTestServiceContext(TSharedRefArray requestMessage, NLogging::TLogger logger, ELogLevel logLevel)
        : TServiceContextBase(std::move(requestMessage), std::move(logger), logLevel)
    { }

    // Entries in the order they happened; a test may append its own marker, as ResponseFuture
    // does. There is no lock, so hooks and readers must not run at the same time.
    std::vector<TString> Calls;
    // Lets the wrapper test tell whether a Cancel call reached this object.
    int CancelCalls = 0;

    void Cancel() override
    {
        ++CancelCalls;
    }

protected:
    void DoReply() override
    {
        // The flag's value is part of the entry, so an expected "DoReply True" also checks that
        // the context already counts as replied when this hook runs.
        Calls.push_back(Format("DoReply %v", IsReplied()));
    }

    void DoFlush() override
    {
        Calls.push_back("DoFlush");
    }

    void LogRequest() override
    {
        Calls.push_back("LogRequest");
        // Joins the whole list of infos and does not clear it, so a later request line repeats the
        // infos of the earlier ones.
        ZR_LOG_DEBUG(Logger_, "%v.%v <- %v", GetService(), GetMethod(), Join(RequestInfos_));
    }

    void LogResponse() override
    {
        Calls.push_back("LogResponse");
        // Prints the error the base holds at this moment, which lets a test compare the log with
        // GetError and with the message sent.
        ZR_LOG_DEBUG(Logger_, "%v.%v -> %v, Error: %v", GetService(), GetMethod(), Join(ResponseInfos_), Error_);
    }
};

// Sets just the service and the method. Tests of defaults rely on the other fields staying unset.
NProto::TRequestHeader MakeHeader()
{
    NProto::TRequestHeader header;
    header.set_service("Node");
    header.set_method("Get");
    return header;
}

// The parts are the header, the body and then the attachments, so message[1] is the body. The
// default header is built anew at each call.
TSharedRefArray MakeRequest(const NProto::TRequestHeader& header = MakeHeader(), std::vector<TSharedRef> attachments = {})
{
    return CreateRequestMessage(header, Bytes("request body"), attachments);
}

// The default logger is disabled, so LogRequest and LogResponse stay out of Calls unless a test
// passes a logger of its own.
TIntrusivePtr<TTestServiceContext> MakeContext(
    TSharedRefArray message = MakeRequest(),
    NLogging::TLogger logger = {},
    ELogLevel logLevel = ELogLevel::Debug)
{
    return New<TTestServiceContext>(std::move(message), std::move(logger), logLevel);
}

NProto::TResponseHeader ParseResponse(const TSharedRefArray& message)
{
    NProto::TResponseHeader header;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // After a parse failure the test goes on with whatever the header holds.
    EXPECT_TRUE(TryParseResponseHeader(message, &header));
    return header;
}

// Takes the error from the message itself and not from GetError, so a test can check the two
// against each other.
TError ResponseError(const TSharedRefArray& message)
{
    TError error;
    FromProto(&error, ParseResponse(message).error());
    return error;
}

////////////////////////////////////////////////////////////////////////////////

TEST(TServiceContextBaseTest, CapturesTheRequest)
{
    auto header = MakeHeader();
    ToProto(header.mutable_request_id(), TGuid(1, 2));
    // The header carries times as microseconds: 1500 here is read back as
    // TDuration::MicroSeconds(1500).
    header.set_timeout(1500);
    header.set_start_time(42);
    header.set_retry(true);
    // The two fields become the 64-bit halves of the id, so 1 and 2 must come back as
    // TGuid(uint64_t(1), uint64_t(2)).
    header.mutable_mutation_id()->set_first(1);
    header.mutable_mutation_id()->set_second(2);
    auto attachment = Bytes("attachment");
    auto message = MakeRequest(header, {attachment});
    auto context = MakeContext(message);

    EXPECT_EQ(context->GetRequestId(), TGuid(1, 2));
    EXPECT_EQ(context->GetRealmId(), TGuid());
    EXPECT_EQ(context->GetService(), "Node");
    EXPECT_EQ(context->GetMethod(), "Get");
    EXPECT_TRUE(context->IsRetry());
    EXPECT_EQ(context->GetMutationId(), TGuid(uint64_t(1), uint64_t(2)));
    EXPECT_EQ(context->GetTimeout(), TDuration::MicroSeconds(1500));
    EXPECT_EQ(context->GetStartTime(), TInstant::MicroSeconds(42));
    // Comparing addresses rather than contents shows that the body refers to the message's memory
    // and was not copied. The attachment check below does the same across both building and
    // parsing.
    EXPECT_EQ(context->GetRequestBody().Begin(), message[1].Begin());
    ASSERT_EQ(context->RequestAttachments().size(), 1u);
    EXPECT_EQ(context->RequestAttachments()[0].Begin(), attachment.Begin());
    EXPECT_EQ(context->GetRequestMessage().Begin(), message.Begin());

    // The fixed answers of a context without transport.
    EXPECT_FALSE(context->GetTraceContext());
    EXPECT_FALSE(context->GetRunInstant());
    EXPECT_EQ(context->GetArriveInstant(), TInstant::Zero());
    EXPECT_EQ(context->GetBusStatistics().InBytes, 0);
    EXPECT_EQ(context->GetEndpointDescription(), "");
    EXPECT_FALSE(context->IsCanceled());
    EXPECT_FALSE(context->IsPooled());
    EXPECT_FALSE(context->GetRequestAttachmentsStream());

    // With the optional fields unset, ids read as the zero guid, while the timeout and the start
    // time are empty rather than zero.
    auto bare = MakeContext();
    EXPECT_EQ(bare->GetRequestId(), TGuid());
    EXPECT_FALSE(bare->GetTimeout());
    EXPECT_FALSE(bare->GetStartTime());
    EXPECT_FALSE(bare->IsRetry());
    EXPECT_EQ(bare->GetMutationId(), TGuid());
    EXPECT_TRUE(bare->RequestAttachments().empty());

    // Editing the header changes what is read from it, not what was captured.
    bare->RequestHeader().set_method("List");
    // The method is read from the header at the time of the call, but the request id was taken at
    // construction, so it stays zero after this edit.
    ToProto(bare->RequestHeader().mutable_request_id(), TGuid(3, 4));
    EXPECT_EQ(bare->GetMethod(), "List");
    EXPECT_EQ(bare->GetRequestId(), TGuid());
}

TEST(TServiceContextBaseTest, AuthenticationIdentity)
{
    // An empty optional leaves the header field unset, which is not the same as setting it to an
    // empty string.
    struct TCase
    {
        std::optional<TString> User;
        std::optional<TString> UserTag;
        TString ExpectedUser;
        TString ExpectedTag;
    };
    // A missing user becomes "root", and a missing tag falls back to the resulting user: "alice"
    // alone gives the tag "alice", and no fields at all give "root" twice. A tag never changes the
    // user, as the last case shows.
    const TCase cases[] = {
        {std::nullopt, std::nullopt, "root", "root"},
        {"alice", std::nullopt, "alice", "alice"},
        {"alice", "batch", "alice", "batch"},
        {std::nullopt, "batch", "root", "batch"},
    };
    for (const auto& testCase : cases) {
        auto header = MakeHeader();
        if (testCase.User) {
            header.set_user(*testCase.User);
        }
        if (testCase.UserTag) {
            header.set_user_tag(*testCase.UserTag);
        }
        auto context = MakeContext(MakeRequest(header));
        EXPECT_EQ(context->GetAuthenticationIdentity().User, testCase.ExpectedUser);
        EXPECT_EQ(context->GetAuthenticationIdentity().UserTag, testCase.ExpectedTag);
    }
}

TEST(TServiceContextBaseTest, ReplyWithError)
{
    auto header = MakeHeader();
    ToProto(header.mutable_request_id(), TGuid(5, 6));

    // Success without a body: a header part with code 0 and an empty body part.
    auto context = MakeContext(MakeRequest(header));
    EXPECT_FALSE(context->IsReplied());
    context->Reply(TError());
    EXPECT_TRUE(context->IsReplied());
    EXPECT_TRUE(context->GetError().IsOK());
    // This refers to a message held by the context, so it must not be used after context is
    // reassigned below.
    const auto& ok = context->GetResponseMessage();
    ASSERT_EQ(ok.Size(), 2u);
    EXPECT_EQ(ok[1].Size(), 0u);
    auto okHeader = ParseResponse(ok);
    ASSERT_TRUE(okHeader.has_error());
    EXPECT_EQ(okHeader.error().code(), 0);
    EXPECT_EQ(FromProto(okHeader.request_id()), TGuid(5, 6));
    // The request named no format, memory zone or codec, so the response header leaves them out
    // instead of writing zeros.
    EXPECT_FALSE(okHeader.has_format());
    EXPECT_FALSE(okHeader.has_memory_zone());
    EXPECT_FALSE(okHeader.has_codec());

    // Success with a body and attachments.
    context = MakeContext(MakeRequest(header));
    auto body = Bytes("response");
    context->SetResponseBody(body);
    context->ResponseAttachments().push_back(Bytes("a1"));
    context->Reply(TError());
    const auto& full = context->GetResponseMessage();
    ASSERT_EQ(full.Size(), 3u);
    // The body goes into the response by reference; the equal address shows that no copy was made.
    EXPECT_EQ(full[1].Begin(), body.Begin());
    EXPECT_EQ(full[2].ToStringBuf(), "a1");

    // Failure: one part with the error and the request id; the body stays unsent.
    context = MakeContext(MakeRequest(header));
    context->SetResponseBody(body);
    context->Reply(TError(EErrorCode::NoSuchMethod, "Unknown method"));
    const auto& failed = context->GetResponseMessage();
    ASSERT_EQ(failed.Size(), 1u);
    EXPECT_EQ(ResponseError(failed).GetCode(), EErrorCode::NoSuchMethod);
    EXPECT_EQ(FromProto(ParseResponse(failed).request_id()), TGuid(5, 6));
    EXPECT_EQ(context->GetError().GetMessage(), "Unknown method");
    // An error reply leaves the body out of the message but does not clear it on the context,
    // unlike a reply with a prepared message.
    EXPECT_EQ(context->GetResponseBody().Begin(), body.Begin());
}

TEST(TServiceContextBaseTest, ReplyWithPreparedMessage)
{
    auto header = MakeHeader();
    ToProto(header.mutable_request_id(), TGuid(7, 8));

    // The prepared response belongs to another request, with id (9, 9). The context must answer
    // its own caller with (7, 8) and keep just the error.
    NProto::TResponseHeader foreignHeader;
    ToProto(foreignHeader.mutable_request_id(), TGuid(9, 9));
    ToProto(foreignHeader.mutable_error(), TError("Failed elsewhere"));

    auto context = MakeContext(MakeRequest(header));
    context->SetResponseBody(Bytes("dropped"));
    context->ResponseAttachments().push_back(Bytes("dropped"));
    context->Reply(CreateErrorResponseMessage(foreignHeader));
    EXPECT_EQ(context->GetError().GetMessage(), "Failed elsewhere");
    // The prepared message takes the place of what the handler had set. It holds an error alone,
    // so the body and the attachments end up empty.
    EXPECT_EQ(context->GetResponseBody().Size(), 0u);
    EXPECT_TRUE(context->ResponseAttachments().empty());
    const auto& failed = context->GetResponseMessage();
    ASSERT_EQ(failed.Size(), 1u);
    EXPECT_EQ(FromProto(ParseResponse(failed).request_id()), TGuid(7, 8));

    // The prepared header used below is empty, so a format in the final header can come only from
    // this request.
    auto requestHeader = MakeHeader();
    requestHeader.set_response_format(1);
    requestHeader.set_response_codec(4);
    context = MakeContext(MakeRequest(requestHeader));
    context->SetResponseBody(Bytes("replaced"));
    auto body = Bytes("given body");
    context->Reply(CreateResponseMessage(NProto::TResponseHeader(), body, {Bytes("given attachment")}));
    const auto& sent = context->GetResponseMessage();
    ASSERT_EQ(sent.Size(), 3u);
    EXPECT_EQ(sent[1].Begin(), body.Begin());
    EXPECT_EQ(sent[2].ToStringBuf(), "given attachment");
    auto sentHeader = ParseResponse(sent);
    EXPECT_EQ(sentHeader.format(), 1);
    // The request asked for codec 4, but nobody set a codec on the context, so its default is
    // reported: the header tells what was set, not what was asked.
    EXPECT_EQ(sentHeader.codec(), 0);
}

TEST(TServiceContextBaseTest, ResponseHeaderFieldsFollowTheRequest)
{
    struct TCase
    {
        std::optional<int> ResponseFormat;
        std::optional<int> MemoryZone;
        std::optional<int> RequestedCodec;
        std::optional<NCompression::ECodec> ContextCodec;
        std::optional<int> ExpectedCodec;
    };
    // Format and memory zone are copied from the request. The codec field appears only if the
    // request named one, and then carries the context's codec: request 4 with Zstd_3 set gives 28,
    // request 4 with nothing set gives 0, and Lz4 with no requested codec gives no field.
    const TCase cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {2, 1, std::nullopt, NCompression::ECodec::Lz4, std::nullopt},
        {std::nullopt, std::nullopt, 4, std::nullopt, 0},
        {std::nullopt, std::nullopt, 4, NCompression::ECodec::Zstd_3, 28},
    };
    for (const auto& testCase : cases) {
        auto header = MakeHeader();
        if (testCase.ResponseFormat) {
            header.set_response_format(*testCase.ResponseFormat);
        }
        if (testCase.MemoryZone) {
            header.set_response_memory_zone(*testCase.MemoryZone);
        }
        if (testCase.RequestedCodec) {
            header.set_response_codec(*testCase.RequestedCodec);
        }
        auto context = MakeContext(MakeRequest(header));
        if (testCase.ContextCodec) {
            context->SetResponseCodec(*testCase.ContextCodec);
        }
        context->Reply(TError());
        auto responseHeader = ParseResponse(context->GetResponseMessage());
        EXPECT_EQ(responseHeader.has_format(), testCase.ResponseFormat.has_value());
        EXPECT_EQ(responseHeader.format(), testCase.ResponseFormat.value_or(0));
        EXPECT_EQ(responseHeader.has_memory_zone(), testCase.MemoryZone.has_value());
        EXPECT_EQ(responseHeader.memory_zone(), testCase.MemoryZone.value_or(0));
        // An unset protobuf field also reads as 0, so the presence check is what separates
        // "absent" from "codec 0".
        EXPECT_EQ(responseHeader.has_codec(), testCase.ExpectedCodec.has_value());
        EXPECT_EQ(responseHeader.codec(), testCase.ExpectedCodec.value_or(0));
    }
}

TEST(TServiceContextBaseTest, OverLimitResponseCarriesAndKeepsTheLimitError)
{
    // One byte over the limit: 2^30 + 1 = 1073741825 against 1073741824, the two numbers expected
    // in the error text.
    constexpr size_t Size = (size_t(1) << 30) + 1;
    // Reserves address space without committing a gigabyte: the mapping is anonymous, read-only
    // and unreserved, and the test never reads the pages.
    void* data = ::mmap(nullptr, Size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(data, MAP_FAILED);

    auto header = MakeHeader();
    ToProto(header.mutable_request_id(), TGuid(1, 1));
    header.set_response_format(2);
    TCapturingLogManager logManager(ELogLevel::Debug);
    auto context = MakeContext(MakeRequest(header), logManager.MakeLogger("Test"));
    auto future = context->GetAsyncResponseMessage();
    // The null holder means the ref does not own the mapping, so the test has to unmap it itself.
    context->SetResponseBody(TSharedRef(data, Size, nullptr));
    context->Reply(TError());

    const auto& message = context->GetResponseMessage();
    ASSERT_EQ(message.Size(), 1u);
    auto responseHeader = ParseResponse(message);
    // The request had both an id and a format, yet the replacement message carries neither, just
    // the error.
    EXPECT_FALSE(responseHeader.has_request_id());
    EXPECT_FALSE(responseHeader.has_format());
    EXPECT_EQ(ResponseError(message).GetMessage(), "RPC message body is too large: 1073741825 > 1073741824");
    ASSERT_TRUE(future.IsSet());
    // Waiters get the replacement message too, as a value and not as a failed future.
    EXPECT_EQ(future.Get().Value().Begin(), message.Begin());

    // What is sent, what GetError says and what the log says agree.
    EXPECT_EQ(context->GetError().GetCode(), EErrorCode::TransportError);
    auto messages = logManager.Messages();
    // No request info was set, so the single line is the response's.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].find("Error: OK"), TString::npos) << messages[0];
    EXPECT_NE(messages[0].find("RPC message body is too large"), TString::npos) << messages[0];

    // The context still holds the body ref into the mapping, so it is released before the memory
    // is unmapped.
    context.Reset();
    ::munmap(data, Size);
}

TEST(TServiceContextBaseTest, ResponseFuture)
{
    // Taken before the reply: set during the reply, after the hooks.
    auto context = MakeContext();
    auto future = context->GetAsyncResponseMessage();
    auto second = context->GetAsyncResponseMessage();
    EXPECT_FALSE(future.IsSet());
    // Captures a raw pointer, since a strong one would make the context own itself through its own
    // promise. The local variable keeps the context alive while Reply runs the callback.
    future.Subscribe([context = context.Get()](const TErrorOr<TSharedRefArray>& /*result*/) {
        context->Calls.push_back("Promise");
    });
    context->Reply(TError());
    ASSERT_TRUE(future.IsSet());
    ASSERT_TRUE(second.IsSet());
    EXPECT_EQ(future.Get().Value().Begin(), context->GetResponseMessage().Begin());
    // The logger is disabled, so no response log.
    EXPECT_EQ(context->Calls, (std::vector<TString>{"DoReply True", "DoFlush", "Promise"}));

    // Taken after the reply: already set; the same future every call.
    context = MakeContext();
    // Nobody has asked for the future yet, so the context must remember the message and hand out a
    // future that is already set.
    context->Reply(TError("Failed"));
    auto late = context->GetAsyncResponseMessage();
    ASSERT_TRUE(late.IsSet());
    // The reply was an error, but the future still holds a value: the message that carries the
    // error.
    EXPECT_EQ(late.Get().Value().Begin(), context->GetResponseMessage().Begin());
    EXPECT_EQ(context->GetAsyncResponseMessage().Get().Value().Begin(), late.Get().Value().Begin());
}

TEST(TServiceContextBaseTest, InfoRecordingAndLogging)
{
    TCapturingLogManager logManager(ELogLevel::Debug);
    auto context = MakeContext(MakeRequest(), logManager.MakeLogger("Test"));

    // An incremental info is stored without logging, so "A" first shows up in the line logged by
    // the next call.
    context->SetRawRequestInfo("A", /*incremental*/ true);
    context->SetRequestInfo("Path: %v, Recursive: %v", "/a", false);
    // An empty info adds nothing to the list, not even a separator, but the call still logs.
    // Together with the calls before and after it, that makes three identical request lines.
    context->SetRawRequestInfo("", /*incremental*/ false);
    context->SetRequestInfo();
    // The next call is not incremental and so replaces this text; "More" is then appended, giving
    // "Count: 3, More". None of these calls logs, as the response line waits for Reply.
    context->SetRawResponseInfo("dropped", /*incremental*/ false);
    context->SetResponseInfo("Count: %v", 3);
    context->SetRawResponseInfo("More", /*incremental*/ true);
    context->Reply(TError());

    EXPECT_EQ(context->Calls, (std::vector<TString>{"LogRequest", "LogRequest", "LogRequest", "DoReply True", "LogResponse", "DoFlush"}));
    EXPECT_EQ(logManager.Messages(), (std::vector<TString>{
                                         "Node.Get <- A, Path: /a, Recursive: False",
                                         "Node.Get <- A, Path: /a, Recursive: False",
                                         "Node.Get <- A, Path: /a, Recursive: False",
                                         "Node.Get -> Count: 3, More, Error: OK",
                                     }));
}

TEST(TServiceContextBaseTest, DisabledLoggerRecordsNothing)
{
    TCapturingLogManager logManager(ELogLevel::Info);
    struct TCase
    {
        NLogging::TLogger Logger;
        ELogLevel LogLevel;
    };
    // Two ways for Debug to be off: a default logger, and a real logger whose category starts at
    // Info.
    const TCase cases[] = {
        {NLogging::TLogger(), ELogLevel::Debug},
        {logManager.MakeLogger("Test"), ELogLevel::Debug},
    };
    for (const auto& testCase : cases) {
        auto context = MakeContext(MakeRequest(), testCase.Logger, testCase.LogLevel);
        context->SetRawRequestInfo("A", /*incremental*/ false);
        context->SetRequestInfo("B %v", 1);
        context->SetRequestInfo();
        context->SetResponseInfo("C");
        context->Reply(TError());
        EXPECT_EQ(context->Calls, (std::vector<TString>{"DoReply True", "DoFlush"}));
        // Skipping the logs must not skip the rest of the reply.
        EXPECT_TRUE(context->GetAsyncResponseMessage().IsSet());
    }
    EXPECT_TRUE(logManager.Messages().empty());
}

TEST(TServiceContextBaseTest, WrapperForwardsAllButCancel)
{
    TCapturingLogManager logManager(ELogLevel::Debug);
    auto inner = MakeContext(MakeRequest(), logManager.MakeLogger("Test"));
    auto wrapper = New<TServiceContextWrapper>(inner);

    // Cancel is the one call here that stops at the wrapper; the inner counter stays at 0.
    wrapper->Cancel();
    EXPECT_EQ(inner->CancelCalls, 0);

    wrapper->RequestHeader().set_method("List");
    EXPECT_EQ(inner->GetMethod(), "List");
    // as_const picks the const overload. Equal addresses mean that the wrapper exposes the inner
    // header itself, not a copy.
    EXPECT_EQ(&std::as_const(*wrapper).RequestHeader(), &inner->GetRequestHeader());
    wrapper->SetResponseCodec(NCompression::ECodec::Lz4);
    EXPECT_EQ(inner->GetResponseCodec(), NCompression::ECodec::Lz4);
    // This helper belongs to the interface and is not virtual, so it reaches the inner context
    // through the wrapper's GetLogger and SetRawRequestInfo.
    wrapper->SetRequestInfo("X");
    wrapper->ResponseAttachments().push_back(Bytes("att"));
    wrapper->SetResponseBody(Bytes("body"));
    auto future = wrapper->GetAsyncResponseMessage();
    wrapper->Reply(TError());

    EXPECT_TRUE(inner->IsReplied());
    EXPECT_TRUE(future.IsSet());
    EXPECT_EQ(&wrapper->GetResponseMessage(), &inner->GetResponseMessage());
    EXPECT_EQ(inner->GetResponseMessage().Size(), 3u);
    // No response info was set, so nothing stands between the arrow and the comma. The method is
    // "List" because of the edit made through the wrapper.
    EXPECT_EQ(logManager.Messages(), (std::vector<TString>{"Node.List <- X", "Node.List -> , Error: OK"}));
}

TEST(TServiceContextBaseTest, RepliedFromOneThreadAwaitedFromAnother)
{
    // Repeated because the interleaving varies: the waiter may ask for the future before, during
    // or after the reply, and it must end up set in each case.
    for (int iteration = 0; iteration < 200; ++iteration) {
        auto context = MakeContext();
        TFuture<TSharedRefArray> future;
        std::thread waiter([&] {
            future = context->GetAsyncResponseMessage();
        });
        context->Reply(TError());
        // The join also makes it valid to read future here, as the other thread writes it without
        // a lock.
        waiter.join();
        ASSERT_TRUE(future.IsSet());
        EXPECT_EQ(future.Get().Value().Begin(), context->GetResponseMessage().Begin());
    }
}

TEST(TServiceContextBaseDeathTest, InvariantFailures)
{
    // gtest runs a death statement in a child process, so this context stays unreplied through the
    // checks below and can be reused. The patterns are regular expressions matched against the
    // child's stderr, hence the escaped parentheses.
    auto context = MakeContext();
    EXPECT_DEATH(context->GetError(), "Replied_");
    EXPECT_DEATH(context->GetResponseMessage(), "ResponseMessage_");
    EXPECT_DEATH(context->Reply(TSharedRefArray()), "responseMessage.Size\\(\\) >= 1");
    EXPECT_DEATH(context->Reply(MakeRequest()), "TryParseResponseHeader\\(responseMessage, &header\\)");
    // An OK error makes a message that parses as a success, and a success must also have a body
    // part, which this one lacks.
    EXPECT_DEATH(context->Reply(CreateErrorResponseMessage(TError())), "responseMessage.Size\\(\\) >= 2");

    TSharedRefArrayBuilder builder(1);
    // Keeps just the header part of a valid request, so parsing succeeds and the part count is
    // what fails.
    builder.Add(CreateRequestMessage(MakeHeader(), TSharedRef(), {})[0]);
    auto headerOnly = builder.Finish();
    EXPECT_DEATH(MakeContext(headerOnly), "RequestMessage_.Size\\(\\) >= 2");
    // This message has a single part too, but it dies on parsing, which shows that the header is
    // parsed before the parts are counted.
    EXPECT_DEATH(MakeContext(CreateErrorResponseMessage(TError())), "ParseRequestHeader\\(RequestMessage_, RequestHeader_.get\\(\\)\\)");

    // The one reply made in the parent process. It has to follow the checks that need an unreplied
    // context, and the ones below depend on it.
    context->Reply(TError());
    EXPECT_DEATH(context->Reply(TError()), "!Replied_");
    EXPECT_DEATH(context->SetResponseBody(TSharedRef()), "!Replied_");
    // The logger is disabled here, so this also shows that the replied check does not depend on
    // logging being enabled.
    EXPECT_DEATH(context->SetRawRequestInfo("x", false), "!Replied_");
    EXPECT_DEATH(context->SetRawResponseInfo("x", false), "!Replied_");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NRpc
