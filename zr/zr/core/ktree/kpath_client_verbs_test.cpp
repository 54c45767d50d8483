/*
 * Checks the caller's side of the tree verbs from typed request to typed response. A request is
 * serialised to a message, ResolveKPath hops between services until one keeps the path,
 * ExecuteVerb runs the verb there, and the reply message is decoded or turned into an error.
 * Scripted services stand in where a test must see the request or control the reply; in-memory
 * trees serve the end-to-end cases. Message bodies are compared as hex and errors as one line of
 * text for the whole chain.
 */
#include <zr/zr/core/ktree/kpath_client.h>
#include <zr/zr/core/ktree/kpath_verbs_test_helpers.h>

#include <zr/zr/core/misc/error_proto.h>
#include <zr/zr/core/rpc/message.h>

#include <util/string/join.h>

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <functional>

namespace NZR::NKTree {
namespace {

using namespace NTesting;
using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

TString Hex(TStringBuf bytes)
{
    static constexpr char Digits[] = "0123456789ABCDEF";
    TString result;
    // The unsigned type matters: with a signed char, byte 0xFF would shift to -1 and index before
    // the table, where it must give 15.
    for (unsigned char byte : bytes) {
        result.push_back(Digits[byte >> 4]);
        result.push_back(Digits[byte & 15]);
    }
    return result;
}

TString Hex(TRef bytes)
{
    return Hex(TStringBuf(bytes.Begin(), bytes.Size()));
}

//! Without the spaces that group hex digits for reading.
TString Strip(TStringBuf hex)
{
    TString result;
    for (char c : hex) {
        if (c != ' ') {
            result.push_back(c);
        }
    }
    return result;
}

//! Hex digits (spaces ignored) as bytes.
TSharedRef FromHex(TStringBuf hex)
{
    auto digits = Strip(hex);
    TString bytes;
    // Two digits make one byte, so "0A 01" gives the bytes 10 and 1. A last unpaired digit would
    // be dropped silently, so literals need an even number of digits.
    for (size_t index = 0; index + 1 < digits.size(); index += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(digits.substr(index, 2)), nullptr, 16)));
    }
    return TSharedRef::FromString(bytes);
}

//! The whole error chain, outermost first.
TString Describe(const TError& error)
{
    // An OK error comes out as an empty string, which the case tables use for "no failure
    // expected". A nested one reads like "500: Error resolving path /p | 42: nope".
    return FormatErrorChain(error);
}

// Joins the parts without checking them, so tests can also make malformed messages, down to one
// with no parts at all.
TSharedRefArray MakeMessage(const std::vector<TSharedRef>& parts)
{
    TSharedRefArrayBuilder builder(parts.size());
    for (const auto& part : parts) {
        builder.Add(part);
    }
    return builder.Finish();
}

// Builds a complete response message and keeps part 0, the framed header. Tests can then pair a
// valid header with whatever body and attachments they need, or with none.
TSharedRef ResponseHeaderPart(const NRpc::NProto::TResponseHeader& header)
{
    return NRpc::CreateResponseMessage(header, TSharedRef::FromString(TString("")), {})[0];
}

// Partial serialisation lets a message go out without its required fields, which the tests need
// for replies such as a TRspGet with no value.
TSharedRef Envelope(const google::protobuf::MessageLite& message)
{
    return SerializeProtoToRefWithEnvelope(message, NCompression::ECodec::None, /*partial*/ true);
}

////////////////////////////////////////////////////////////////////////////////

//! Hands the path on along `Next` (adding "." per hop) or keeps it; Invoke records the
//! request, then replies with `ReplyBody` or holds the context unanswered.
class TScriptedService
    : public TKPathServiceBase
{
public:
    // Does not own the next service: the test or its chain vector must keep it alive. Being a raw
    // pointer, it can also point back at its own service without a reference cycle.
    IKPathService* Next = nullptr;
    // When set, it wins over `Next`; the call is still counted in ResolveCalls.
    std::optional<TError> ResolveFailure;
    int ResolveCalls = 0;

    TSharedRefArray InvokedRequest;
    // While this is null, DoInvoke sends eight zero bytes, that is, an envelope size of 0 and a
    // message size of 0.
    TSharedRef ReplyBody;
    bool Hold = false;
    NRpc::IServiceContextPtr HeldContext;

    TResolveResult Resolve(const TString& path, const NRpc::IServiceContextPtr& /*context*/) override
    {
        ++ResolveCalls;
        if (ResolveFailure) {
            THROW_ERROR(*ResolveFailure);
        }
        if (Next) {
            // The added dots make the hops countable: "/p" handed on twice arrives as "/p..".
            return TResolveResultThere{IKPathServicePtr(Next), path + "."};
        }
        return TResolveResultHere{path};
    }

protected:
    bool DoInvoke(const NRpc::IServiceContextPtr& context) override
    {
        InvokedRequest = context->GetRequestMessage();
        if (Hold) {
            // Keeping the context alive is what leaves the request pending. Returning true marks
            // the method as handled although no reply has been sent, and a test can later reply
            // through HeldContext or drop it.
            HeldContext = context;
            return true;
        }
        // An empty message in envelope form unless told otherwise.
        context->SetResponseBody(ReplyBody ? ReplyBody : TSharedRef::FromString(TString(8, '\0')));
        context->Reply(TError());
        return true;
    }
};

using TScriptedServicePtr = TIntrusivePtr<TScriptedService>;

//! Serves Multiset and MultisetAttributes below "/@", recording what reaches SetAttributes.
class TAttributeSetRecorder
    : public TKPathServiceBase
    , public TSupportsMultisetAttributes
{
public:
    // One entry per subrequest, in order of arrival and across calls; it is not cleared between
    // requests.
    std::vector<TString> Calls;

protected:
    // Both verbs go through thunks of TSupportsMultisetAttributes and end in the one SetAttributes
    // override below, which is how a Multiset key gets recorded in the same form as an attribute.
    // Other methods are left unhandled.
    bool DoInvoke(const NRpc::IServiceContextPtr& context) override
    {
        if (context->GetMethod() == "Multiset") {
            MultisetThunk(context, {});
            return true;
        }
        if (context->GetMethod() == "MultisetAttributes") {
            MultisetAttributesThunk(context, {});
            return true;
        }
        return false;
    }

    TResolveResult ResolveAttributes(const TString& path, const NRpc::IServiceContextPtr& /*context*/) override
    {
        // Keeps the request at this service and puts "/@" back in front, because the verb expects
        // to see that prefix in its target path.
        return TResolveResultHere{"/@" + path};
    }

    void SetAttributes(const TString& path, TReqMultisetAttributes* request, TRspMultisetAttributes* /*response*/)
        override
    {
        for (const auto& subrequest : request->subrequests()) {
            // For the target "/@" the path that arrives is empty, so attribute "k" with value "1"
            // is recorded as "k=1".
            Calls.push_back(Format("%v%v=%v", path, TStringBuf(subrequest.attribute()), TStringBuf(subrequest.value())));
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

TEST(TKPathRequestTest, FreshHeaderHoldsServiceMethodAndExtension)
{
    auto request = TKPathProxy::Get("/a");
    // Only fields that are set get printed, so the exact text also proves that a fresh request
    // carries no retry flag, mutation id or request id.
    EXPECT_EQ(
        request->Header().ShortDebugString(),
        "service: \"Node\" method: \"Get\" [NZR.NKTree.NProto.TKPathHeaderExt.kpath_header_ext] { mutating: false "
        "target_path: \"/a\" }");

    // The verb table: method and mutating flag per factory, all for the service "Node".
    std::vector<std::tuple<TKPathRequestPtr, TString, bool>> requests{
        {TKPathProxy::Get("/p"), "Get", false},
        {TKPathProxy::Exists("/p"), "Exists", false},
        {TKPathProxy::Set("/p"), "Set", true},
        {TKPathProxy::Remove("/p"), "Remove", true},
        {TKPathProxy::List("/p"), "List", false},
    };
    for (const auto& [request, method, mutating] : requests) {
        EXPECT_EQ(request->GetService(), "Node");
        EXPECT_EQ(request->GetMethod(), method);
        const auto& ext = request->Header().GetExtension(NProto::TKPathHeaderExt::kpath_header_ext);
        // The flag must be present even when false, so that a reader can tell a non-mutating verb
        // from a header that says nothing about it.
        EXPECT_TRUE(ext.has_mutating());
        EXPECT_EQ(ext.mutating(), mutating) << method;
        EXPECT_EQ(GetRequestTargetKPath(request->Header()), "/p");
    }
    // Comparing addresses shows that repeated calls return the same descriptor object, not an
    // equal copy.
    EXPECT_EQ(&TKPathProxy::GetDescriptor(), &TKPathProxy::GetDescriptor());
    EXPECT_EQ(TKPathProxy::GetDescriptor().ServiceName, "Node");
}

TEST(TKPathRequestTest, HeaderSetters)
{
    auto request = TKPathProxy::Remove("/a");

    EXPECT_FALSE(request->GetRetry());
    // GetRetry reads false both before and after this call; only has_retry tells an explicit false
    // from an unset field.
    request->SetRetry(false);
    EXPECT_TRUE(request->Header().has_retry());
    EXPECT_FALSE(request->GetRetry());

    TGuid id(1, 2);
    request->SetMutationId(id);
    EXPECT_EQ(request->GetMutationId(), id);
    // An empty id clears the field instead of storing a zero id, so setting one is the way to take
    // a mutation id back.
    request->SetMutationId(TGuid());
    EXPECT_FALSE(request->Header().has_mutation_id());
    EXPECT_TRUE(request->GetMutationId().IsEmpty());

    // The id is written straight into the header, yet GetRequestId still returns an empty one: the
    // getter does not read this field.
    ToProto(request->Header().mutable_request_id(), TGuid(3, 4));
    EXPECT_TRUE(request->GetRequestId().IsEmpty());
    EXPECT_TRUE(request->GetRealmId().IsEmpty());

    // Declaring the same feature twice leaves two entries; the list is not made unique.
    request->DeclareClientFeature(7);
    request->DeclareClientFeature(7);
    request->RequireServerFeature(9);
    EXPECT_EQ(request->Header().declared_client_feature_ids_size(), 2);
    EXPECT_EQ(request->Header().required_server_feature_ids(0), 9);
    EXPECT_EQ(request->GetHash(), 0u);
    EXPECT_FALSE(request->IsStreamingEnabled());
}

TEST(TKPathRequestTest, UnsupportedOperationsStop)
{
    auto request = TKPathProxy::Get("/a");
    // These calls end the process instead of throwing. EXPECT_DEATH runs the statement in a child
    // process and matches the pattern against its error output.
    EXPECT_DEATH(request->GetUser(), "ZR_ABORT.*GetUser");
    EXPECT_DEATH(request->SetUserAgent("x"), "ZR_ABORT.*SetUserAgent");
}

TEST(TKPathRequestTest, SerializeFramesHeaderBodyAndAttachments)
{
    auto request = TKPathProxy::List("/a");
    request->Message().set_limit(5);

    auto message = request->Serialize();
    ASSERT_EQ(message.Size(), 2u);
    NRpc::NProto::TRequestHeader header;
    ASSERT_TRUE(NRpc::ParseRequestHeader(message, &header));
    EXPECT_EQ(header.ShortDebugString(), request->Header().ShortDebugString());
    // The body starts with two little-endian 32-bit sizes: 0 for the envelope and 2 for the
    // message. The message 10 05 is field 2 as a varint with value 5, the limit.
    EXPECT_EQ(Hex(message[1]), Strip("00000000 02000000 1005"));

    request->Attachments() = {TSharedRef::FromString(TString("x")), TSharedRef::FromString(TString("yz"))};
    message = request->Serialize();
    ASSERT_EQ(message.Size(), 4u);
    EXPECT_EQ(Hex(message[2]), "78");
    EXPECT_EQ(Hex(message[3]), "797A");
    // The attachments are shared, not copied.
    EXPECT_EQ(message[2].Begin(), request->Attachments()[0].Begin());
}

TEST(TKPathRequestTest, BodyBytes)
{
    struct TCase
    {
        TString Name;
        std::function<TKPathRequestPtr()> Make;
        TString Hex;
    };
    std::vector<TCase> cases{
        {"Get, no field", [] { return TKPathProxy::Get("/a"); }, "00000000 00000000"},
        {"Exists", [] { return TKPathProxy::Exists("/a"); }, "00000000 00000000"},
        {"Get, keys a and b",
            [] {
                // The expected message is 8 bytes long: 0A 06 opens the attributes submessage of 6
                // bytes, and inside it 0A 01 61 and 0A 01 62 are the keys "a" and "b".
                auto request = TKPathProxy::Get("/a");
                request->Message().mutable_attributes()->add_keys("a");
                request->Message().mutable_attributes()->add_keys("b");
                return request;
            },
            "00000000 08000000 0A060A01610A0162"},
        {"Get, empty attributes",
            [] {
                auto request = TKPathProxy::Get("/a");
                // Touching the submessage is enough to send it: 0A 00 is a present but empty
                // filter, which differs on the wire from having no filter at all.
                request->Message().mutable_attributes();
                return request;
            },
            "00000000 02000000 0A00"},
        {"Remove recursive, not forced",
            [] {
                auto request = TKPathProxy::Remove("/a");
                request->Message().set_recursive(true);
                // An explicit false is still written, as 10 00 after the 08 01 of recursive, so
                // the service can tell it from an unset field.
                request->Message().set_force(false);
                return request;
            },
            "00000000 04000000 08011000"},
        {"List limit 5",
            [] {
                auto request = TKPathProxy::List("/a");
                request->Message().set_limit(5);
                return request;
            },
            "00000000 02000000 1005"},
        {"Set without value", [] { return TKPathProxy::Set("/a"); }, "00000000 00000000"},
    };
    for (const auto& testCase : cases) {
        auto request = testCase.Make();
        EXPECT_EQ(Hex(request->SerializeBody()), Strip(testCase.Hex)) << testCase.Name;
        // Serialising again gives the same bytes.
        EXPECT_EQ(Hex(request->Serialize()[1]), Strip(testCase.Hex)) << testCase.Name;
    }
}

TEST(TKPathRequestTest, TargetPathOfHeaders)
{
    NRpc::NProto::TRequestHeader header;
    EXPECT_EQ(GetRequestTargetKPath(header), "");
    EXPECT_EQ(GetOriginalRequestTargetKPath(header), "");

    SetRequestTargetKPath(&header, "/x");
    // Setting the path creates the extension when it is missing and fills in nothing else; in
    // particular, mutating stays unset.
    EXPECT_EQ(header.ShortDebugString(), "[NZR.NKTree.NProto.TKPathHeaderExt.kpath_header_ext] { target_path: \"/x\" }");
    // With no original path recorded, the current target path is returned.
    EXPECT_EQ(GetOriginalRequestTargetKPath(header), "/x");

    auto* ext = header.MutableExtension(NProto::TKPathHeaderExt::kpath_header_ext);
    ext->set_mutating(true);
    // Presence decides, not content: an original path set to the empty string is returned as it is
    // and does not fall back to "/x".
    ext->set_original_target_path("");
    EXPECT_EQ(GetOriginalRequestTargetKPath(header), "");
    SetRequestTargetKPath(&header, "/y");
    // Rewriting the target, as happens when a request moves on to another service, must leave the
    // other extension fields alone.
    EXPECT_EQ(GetRequestTargetKPath(header), "/y");
    EXPECT_TRUE(ext->mutating());
    EXPECT_TRUE(ext->has_original_target_path());
}

////////////////////////////////////////////////////////////////////////////////

TEST(TKPathResponseTest, DeserializeMessages)
{
    NRpc::NProto::TResponseHeader plain;
    NRpc::NProto::TResponseHeader failed;
    ToProto(failed.mutable_error(), TError(42, "boom"));
    NRpc::NProto::TResponseHeader okError;
    // An error field that is present with code 0 counts as success, so the body after it is still
    // decoded.
    okError.mutable_error()->set_code(0);

    NRpc::NProto::TRequestHeader requestHeader;
    requestHeader.set_service("Node");
    requestHeader.set_method("Get");
    // A well-formed header part of the wrong kind: it must be refused as a response header
    // although its own framing is valid.
    auto requestPart = NRpc::CreateRequestMessage(requestHeader, TSharedRef::FromString(TString("")), {})[0];

    NProto::TRspGet body;
    body.set_value("x");
    auto bodyPart = Envelope(body);
    auto part = TSharedRef::FromString(TString("p"));

    struct TCase
    {
        TString Name;
        std::vector<TSharedRef> Parts;
        TString Error;
        int Attachments = 0;
    };
    // The cases pin the order of the checks. The header is parsed first, then its error is thrown,
    // then the number of parts is checked, and only then is the body decoded. That is why a single
    // part with an error gives "42: boom" and not "Too few response message parts".
    std::vector<TCase> cases{
        {"no parts", {}, "101: Error parsing response header"},
        {"request header", {requestPart, bodyPart}, "101: Error parsing response header"},
        {"short part 0", {TSharedRef::FromString(TString("rpc"))}, "101: Error parsing response header"},
        {"unparsable header", {FromHex("72 70 63 6F FF")}, "101: Error parsing response header"},
        {"one part with an error", {ResponseHeaderPart(failed)}, "42: boom"},
        {"one part without an error", {ResponseHeaderPart(plain)}, "101: Too few response message parts: 1 < 2"},
        {"error and body", {ResponseHeaderPart(failed), bodyPart}, "42: boom"},
        {"OK error and body", {ResponseHeaderPart(okError), bodyPart}, ""},
        {"undecodable body", {ResponseHeaderPart(plain), FromHex("0000")}, "101: Error deserializing response body"},
        {"five parts", {ResponseHeaderPart(plain), bodyPart, part, part, part}, "", 3},
    };
    for (const auto& testCase : cases) {
        auto response = New<TKPathProxy::TReqGet::TTypedResponse>();
        // Stays OK when nothing is thrown, so successful cases compare as the empty string.
        TError error;
        try {
            response->Deserialize(MakeMessage(testCase.Parts));
        } catch (const TErrorException& ex) {
            error = ex.Error();
        }
        EXPECT_EQ(Describe(error), testCase.Error) << testCase.Name;
        if (error.IsOK()) {
            EXPECT_EQ(response->Message().value(), "x") << testCase.Name;
            // Parts from the third on are attachments: five parts leave 5 - 2 = 3.
            EXPECT_EQ(std::ssize(response->Attachments()), testCase.Attachments) << testCase.Name;
        }
    }
}

TEST(TKPathResponseTest, AttachmentsAreReplacedOnlyOnSuccess)
{
    NRpc::NProto::TResponseHeader plain;
    auto bodyPart = Envelope(NProto::TRspList());
    auto part = TSharedRef::FromString(TString("p"));

    auto response = New<TKPathProxy::TReqList::TTypedResponse>();
    response->Deserialize(MakeMessage({ResponseHeaderPart(plain), bodyPart, part, part}));
    ASSERT_EQ(response->Attachments().size(), 2u);
    EXPECT_EQ(response->Attachments()[0].Begin(), part.Begin());

    // The message fails for having one part, before the attachments are replaced, so the two from
    // the earlier call remain.
    EXPECT_THROW(response->Deserialize(MakeMessage({ResponseHeaderPart(plain)})), TErrorException);
    EXPECT_EQ(response->Attachments().size(), 2u);

    // A successful message without attachments does clear them; nothing is appended to the old
    // list.
    response->Deserialize(MakeMessage({ResponseHeaderPart(plain), bodyPart}));
    EXPECT_TRUE(response->Attachments().empty());

    // The untyped response takes any body.
    auto untyped = New<TKPathResponse>();
    untyped->Deserialize(MakeMessage({ResponseHeaderPart(plain), TSharedRef::FromString(TString(""))}));
}

TEST(TKPathResponseTest, EnvelopeBodies)
{
    NRpc::NProto::TResponseHeader plain;
    // Envelope size, message size, envelope, message (TRspGet with value "x": 0A 01 78).
    std::vector<std::pair<TString, bool>> cases{
        {"00000000 03000000 0A0178", true},
        {"00000000 030000", false},
        {"05000000 03000000 0A0178", false},
        {"02000000 FFFFFFFF 0800 0A0178", false},
        {"02000000 03000000 0807 0A0178", false},
        {"02000000 03000000 0842 0A0178", false},
        // The codec id is the low byte of the field: 256 reads as None.
        {"03000000 03000000 088002 0A0178", true},
        {"00000000 03000000 0A0178 FFFF", true},
        {"00000000 02000000 0A05", false},
    };
    // Sizes that reach past the end of the data fail, as do codec ids 7 and 66 (0x42). In the case
    // with 08 80 02 the varint is 256, whose low byte is 0. Bytes after the declared message, the
    // FF FF, are ignored, while 0A 05 fails because it announces five bytes of text that are not
    // there.
    for (const auto& [hex, decodes] : cases) {
        auto response = New<TKPathProxy::TReqGet::TTypedResponse>();
        auto message = MakeMessage({ResponseHeaderPart(plain), FromHex(hex)});
        if (decodes) {
            response->Deserialize(message);
            EXPECT_EQ(response->Message().value(), "x") << hex;
        } else {
            EXPECT_THROW(response->Deserialize(message), TErrorException) << hex;
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

TSharedRefArray MakeGetRequest(const TString& path, const std::optional<TString>& originalPath = {})
{
    auto request = TKPathProxy::Get(path);
    // An empty string counts as given: only a missing optional leaves the original path out of the
    // header.
    if (originalPath) {
        request->Header()
            .MutableExtension(NProto::TKPathHeaderExt::kpath_header_ext)
            ->set_original_target_path(*originalPath);
    }
    return request->Serialize();
}

//! A chain of `count` services, each handing the path on to the next; the last keeps it.
std::vector<TScriptedServicePtr> MakeChain(int count)
{
    std::vector<TScriptedServicePtr> chain;
    for (int index = 0; index < count; ++index) {
        chain.push_back(New<TScriptedService>());
    }
    // For three services this links 0 to 1 and 1 to 2 and leaves the last without `Next`, which
    // ends resolution there. The links do not own their targets, so the returned vector must
    // outlive the use of the chain.
    for (int index = 0; index + 1 < count; ++index) {
        chain[index]->Next = chain[index + 1].Get();
    }
    return chain;
}

TEST(TResolveKPathTest, HopsUntilAServiceKeepsThePath)
{
    for (int count : {1, 4}) {
        auto chain = MakeChain(count);
        auto context = CreateKPathContext(MakeGetRequest("/p"));
        IKPathServicePtr suffixService;
        TString suffixPath;
        ResolveKPath(chain.front(), context, &suffixService, &suffixPath);
        EXPECT_EQ(suffixService, chain.back());
        // Each handover adds one dot: a single service keeps "/p", and four services make three
        // hops and end with "/p...".
        EXPECT_EQ(suffixPath, "/p" + TString(count - 1, '.'));
        for (const auto& service : chain) {
            EXPECT_EQ(service->ResolveCalls, 1);
        }
    }
}

TEST(TResolveKPathTest, Failures)
{
    // A service that hands the path back to itself.
    auto loop = New<TScriptedService>();
    loop->Next = loop.Get();
    IKPathServicePtr suffixService;
    TString suffixPath;
    try {
        ResolveKPath(loop, CreateKPathContext(MakeGetRequest("/p")), &suffixService, &suffixPath);
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        // The path grows by a dot per hop, but the error names it as it was requested, so the
        // message stays readable.
        EXPECT_EQ(Describe(ex.Error()), "500: Path /p exceeds resolve depth limit");
        EXPECT_EQ(ex.Error().Attributes().Find<int>("limit"), 256);
    }
    // The limit counts calls to Resolve: exactly 256 are made before giving up.
    EXPECT_EQ(loop->ResolveCalls, 256);

    // A failing hop is named by the path as first requested.
    auto chain = MakeChain(3);
    // The third service fails while it is looking at "/p..", which makes sure that the path in the
    // message is not the one of the failing hop.
    chain[2]->ResolveFailure = TError(42, "nope");
    for (const auto& [request, path] :
        {std::pair{MakeGetRequest("/p"), "/p"}, std::pair{MakeGetRequest("/p", "/original"), "/original"}}) {
        try {
            ResolveKPath(chain[0], CreateKPathContext(request), &suffixService, &suffixPath);
            ADD_FAILURE();
        } catch (const TErrorException& ex) {
            const auto& error = ex.Error();
            EXPECT_EQ(Describe(error), Format("500: Error resolving path %v | 42: nope", path));
            EXPECT_EQ(error.Attributes().Find<TString>("method"), "Get");
            EXPECT_EQ(error.InnerErrors().size(), 1u);
        }
    }
    // The output arguments are written only on success; after the three failed resolutions the
    // service pointer is still null.
    EXPECT_FALSE(suffixService);
}

TEST(TExecuteVerbTest, FinalServiceSeesTheRestOfThePath)
{
    auto chain = MakeChain(3);
    auto request = TKPathProxy::Set("/p");
    request->Message().set_value("1");
    request->SetRetry(true);
    request->SetMutationId(TGuid(5, 6));
    request->Attachments() = {TSharedRef::FromString(TString("a"))};
    // Serialised by hand once, so that the buffers of this message can later be compared by
    // address with those the service received.
    auto message = request->Serialize();

    auto response = ExecuteVerb(chain[0], message);
    ASSERT_TRUE(response.IsSet());
    EXPECT_EQ(response.Get().ValueOrThrow().Size(), 2u);

    const auto& invoked = chain[2]->InvokedRequest;
    ASSERT_TRUE(invoked);
    NRpc::NProto::TRequestHeader header;
    ASSERT_TRUE(NRpc::ParseRequestHeader(invoked, &header));
    // The service must see the caller's header with the target path alone replaced, here by "/p.."
    // after two hops. Retry flag and mutation id have to survive the rewrite.
    auto expected = request->Header();
    SetRequestTargetKPath(&expected, "/p..");
    EXPECT_EQ(header.ShortDebugString(), expected.ShortDebugString());
    // Body and attachments are shared with the caller's message.
    EXPECT_EQ(invoked[1].Begin(), message[1].Begin());
    EXPECT_EQ(invoked[2].Begin(), message[2].Begin());

    // A request without the extension resolves the empty path.
    NRpc::NProto::TRequestHeader bare;
    bare.set_service("Node");
    bare.set_method("Get");
    auto leaf = New<TScriptedService>();
    ExecuteVerb(leaf, NRpc::CreateRequestMessage(bare, Envelope(NProto::TReqGet()), {}));
    // The request had no path extension, but the header the service sees has one, holding the
    // empty path that resolution ended with.
    ASSERT_TRUE(NRpc::ParseRequestHeader(leaf->InvokedRequest, &header));
    EXPECT_EQ(
        header.ShortDebugString(),
        "service: \"Node\" method: \"Get\" [NZR.NKTree.NProto.TKPathHeaderExt.kpath_header_ext] { target_path: \"\" }");
}

TEST(TExecuteVerbTest, FailedResolutionIsAnErrorReply)
{
    auto chain = MakeChain(2);
    chain[1]->ResolveFailure = TError(42, "nope");
    auto response = ExecuteVerb(chain[0], MakeGetRequest("/p"));
    ASSERT_TRUE(response.IsSet());
    // At message level a failed resolution is not a failed future: the future holds a message of
    // one part, whose header carries the error. It becomes an error again when a response object
    // deserialises it, as below.
    auto message = response.Get().ValueOrThrow();
    EXPECT_EQ(message.Size(), 1u);
    EXPECT_FALSE(chain[1]->InvokedRequest);

    auto typed = New<TKPathResponse>();
    try {
        typed->Deserialize(message);
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(Describe(ex.Error()), "500: Error resolving path /p | 42: nope");
    }
}

TEST(TExecuteVerbTest, TypedRepliesAndTheirFailures)
{
    auto service = New<TScriptedService>();

    // A reply without the required value is read with the default.
    service->ReplyBody = Envelope(NProto::TRspGet());
    auto request = TKPathProxy::Get("");
    auto first = ExecuteVerb(service, request);
    ASSERT_TRUE(first.IsSet());
    auto firstResponse = first.Get().ValueOrThrow();
    EXPECT_EQ(firstResponse->Message().value(), "");

    // Every execution serialises anew and gets its own response.
    NProto::TRspGet body;
    body.set_value("v");
    service->ReplyBody = Envelope(body);
    // The same request object is used again; the new reply must not show up in the response handed
    // out earlier.
    auto second = ExecuteVerb(service, request).Get().ValueOrThrow();
    EXPECT_NE(second, firstResponse);
    EXPECT_EQ(second->Message().value(), "v");

    service->ReplyBody = TSharedRef::FromString(TString("junk"));
    // With a typed request, a body that cannot be decoded ends as the future's error; no exception
    // leaves ExecuteVerb.
    EXPECT_EQ(Describe(ExecuteVerb(service, request).Get()), "101: Error deserializing response body");

    // A service that supports no verb refuses with its own error.
    auto bare = New<TKPathServiceBase>();
    EXPECT_EQ(Describe(ExecuteVerb(bare, request).Get()), "103: Method Get is not supported");
}

TEST(TExecuteVerbTest, CancelBeforeTheReply)
{
    auto service = New<TScriptedService>();
    service->Hold = true;
    auto future = AsyncKPathGet(service, "", std::nullopt);
    ASSERT_FALSE(future.IsSet());
    ASSERT_TRUE(service->HeldContext);

    // Cancelling completes the future at once, without waiting for the service, and the given
    // error is kept as the inner one.
    future.Cancel(TError("stop"));
    ASSERT_TRUE(future.IsSet());
    EXPECT_EQ(Describe(future.Get()), "2: Operation canceled | 1: stop");

    // The late reply changes nothing.
    service->HeldContext->Reply(TError());
    EXPECT_EQ(Describe(future.Get()), "2: Operation canceled | 1: stop");
}

TEST(TExecuteVerbTest, ContextDroppedWithoutReply)
{
    auto service = New<TScriptedService>();
    service->Hold = true;
    auto future = AsyncKPathExists(service, "");
    // The service holds the last reference to the context. Destroying it unanswered must still
    // complete the future, or a caller waiting on it would hang.
    service->HeldContext.Reset();
    EXPECT_EQ(Describe(future.Get()), "2: Promise abandoned");
}

TEST(TExecuteVerbTest, SyncHelpersNeverWait)
{
    auto service = New<TScriptedService>();
    service->Hold = true;
    // The Sync helpers take the result straight from the future and require it to be set on
    // return. With a service that answers later they stop the process instead of blocking the
    // thread.
    EXPECT_DEATH(SyncKPathGet(service, "", std::nullopt), "ZR_VERIFY.*optionalResult");
    EXPECT_DEATH(SyncKPathRemove(service, "", true, false), "ZR_VERIFY.*optionalResult");
}

////////////////////////////////////////////////////////////////////////////////

//! Runs one verb through its typed request; the request message is given in protobuf text.
template <class TReq, class TRsp>
TErrorOr<TIntrusivePtr<TTypedKPathResponse<TReq, TRsp>>> RunTyped(
    const IKPathServicePtr& root,
    const TString& method,
    const TString& path,
    const TString& requestText)
{
    // The flag is false for Set and Remove too. The cases below still change their trees, so the
    // in-memory services do not depend on it.
    auto request = New<TTypedKPathRequest<TReq, TRsp>>("Node", method, path, /*mutating*/ false);
    google::protobuf::TextFormat::Parser parser;
    // Lets a case leave out required fields; an empty request text is a valid input here.
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(requestText, &request->Message())) << requestText;
    auto future = ExecuteVerb(root, request);
    // In-memory trees reply before ExecuteVerb returns. Without this check, a reply that never
    // came would show only as a hang in Get.
    EXPECT_TRUE(future.IsSet());
    return future.Get();
}

template <class TReq, class TRsp, class TRead>
std::pair<TString, TError> RunAndRead(const INodePtr& root, const TVerbCase& testCase, TRead read)
{
    auto result = RunTyped<TReq, TRsp>(root, testCase.Verb, testCase.Path, testCase.Request);
    // A failed verb has no response to read, so the result text stays empty and only the error is
    // compared.
    if (!result.IsOK()) {
        return {"", result};
    }
    return {read(result.Value()->Message()), TError()};
}

std::pair<TString, TError> RunVerbCase(const INodePtr& root, const TVerbCase& testCase)
{
    const auto& verb = testCase.Verb;
    auto none = [](const auto&) {
        return TString();
    };
    if (verb == "Get") {
        return RunAndRead<NProto::TReqGet, NProto::TRspGet>(root, testCase, [](const NProto::TRspGet& rsp) {
            // The returned value is parsed and printed again, so the expected text does not depend
            // on the format or key order of the reply.
            return Text(Build(rsp.value()));
        });
    }
    if (verb == "GetKey") {
        return RunAndRead<NProto::TReqGetKey, NProto::TRspGetKey>(root, testCase, [](const NProto::TRspGetKey& rsp) {
            // The key comes back as serialised bytes, so it is compared in hex. For a list item
            // the key is its index: "/b/c/2" ends in 32, the character "2".
            return Hex(TStringBuf(rsp.value()));
        });
    }
    if (verb == "Exists") {
        return RunAndRead<NProto::TReqExists, NProto::TRspExists>(root, testCase, [](const NProto::TRspExists& rsp) {
            return TString(rsp.value() ? "true" : "false");
        });
    }
    if (verb == "List") {
        return RunAndRead<NProto::TReqList, NProto::TRspList>(root, testCase, [](const NProto::TRspList& rsp) {
            return JoinSeq(",", ConvertTo<std::vector<TString>>(TKsonString(TString(rsp.value()), EKsonType::Node)));
        });
    }
    if (verb == "Set") {
        return RunAndRead<NProto::TReqSet, NProto::TRspSet>(root, testCase, none);
    }
    if (verb == "Remove") {
        return RunAndRead<NProto::TReqRemove, NProto::TRspRemove>(root, testCase, none);
    }
    // A verb name missing from this chain fails the test instead of passing with an empty result.
    ADD_FAILURE() << verb;
    return {};
}

TEST(TKPathClientVerbsTest, EveryVerbOnInMemoryTrees)
{
    const TString tree = "{a=1;b={c=[x;y;z]}}";
    // For a missing child, Get fails during resolution and its error is wrapped in "Error
    // resolving path", while Set and Remove report the bare error, because there the verb itself
    // looks for the child. Exists turns the same situation into false. Index -1 means the last
    // item, and "end" as a Set target appends to the list.
    std::vector<TVerbCase> cases{
        {tree, "Get", "", "", "{\"a\"=1;\"b\"={\"c\"=[\"x\";\"y\";\"z\";];};}", "", ""},
        {tree, "Get", "/b/c/-1", "", "\"z\"", "", ""},
        {tree, "Get", "/q", "", "", "500: Error resolving path /q | 500: Root node has no child with key \"q\"", ""},
        {tree, "Get", "/a/q", "", "", "500: Error resolving path /a/q | 1: Node /a cannot have children", ""},
        {tree, "GetKey", "/a", "", "010261", "", ""},
        {tree, "GetKey", "/b/c/2", "", "010232", "", ""},
        {tree, "GetKey", "", "", "", "1: Node has no parent", ""},
        {tree, "Exists", "", "", "true", "", ""},
        {tree, "Exists", "/b/c/1", "", "true", "", ""},
        {tree, "Exists", "/b/q", "", "false", "", ""},
        {tree, "Exists", "/a/q", "", "false", "", ""},
        {tree, "List", "", "", "a,b", "", ""},
        {tree, "List", "", "limit: 1", "a", "", ""},
        {tree, "List", "/b/c", "", "", "103: Method List is not supported", ""},
        {tree, "Set", "/d", "value: \"5\"", "", "", "{\"a\"=1;\"b\"={\"c\"=[\"x\";\"y\";\"z\";];};\"d\"=5;}"},
        {tree, "Set", "/e/f", "value: \"5\" recursive: true", "", "",
            "{\"a\"=1;\"b\"={\"c\"=[\"x\";\"y\";\"z\";];};\"e\"={\"f\"=5;};}"},
        {tree, "Set", "/e/f", "value: \"5\"", "", "500: Root node has no child with key \"e\"", ""},
        {tree, "Set", "/b/c/end", "value: \"w\"", "", "", "{\"a\"=1;\"b\"={\"c\"=[\"x\";\"y\";\"z\";\"w\";];};}"},
        {tree, "Remove", "/b/c/0", "", "", "", "{\"a\"=1;\"b\"={\"c\"=[\"y\";\"z\";];};}"},
        {tree, "Remove", "/q", "", "", "500: Root node has no child with key \"q\"", ""},
        {tree, "Remove", "", "", "", "1: Root node cannot be removed", ""},
    };
    for (const auto& testCase : cases) {
        // Each case gets a tree of its own, so a Set or Remove cannot affect the cases after it.
        auto root = Build(testCase.Tree);
        auto before = Text(root);
        auto [result, error] = RunVerbCase(root, testCase);
        auto where = Format("%v %v {%v}", testCase.Verb, testCase.Path, testCase.Request);
        EXPECT_EQ(Describe(error), testCase.Error) << where;
        EXPECT_EQ(result, testCase.Result) << where;
        // An empty TreeAfter stands for "unchanged", so reads and failed writes are also checked
        // to leave the tree as it was.
        EXPECT_EQ(Text(root), testCase.TreeAfter.empty() ? before : testCase.TreeAfter) << where;
    }
}

TEST(TKPathClientVerbsTest, MultisetVerbsReachSetAttributes)
{
    auto service = New<TAttributeSetRecorder>();

    auto multiset = New<TTypedKPathRequest<NProto::TReqMultiset, NProto::TRspMultiset>>("Node", "Multiset", "/@", true);
    auto* subrequest = multiset->Message().add_subrequests();
    subrequest->set_key("k");
    subrequest->set_value("1");
    EXPECT_TRUE(ExecuteVerb(service, multiset).Get().IsOK());

    auto multisetAttributes =
        New<TTypedKPathRequest<NProto::TReqMultisetAttributes, NProto::TRspMultisetAttributes>>(
            "Node",
            "MultisetAttributes",
            "/@",
            true);
    for (auto key : {"x", "y"}) {
        auto* subrequest = multisetAttributes->Message().add_subrequests();
        subrequest->set_attribute(key);
        subrequest->set_value("2");
    }
    EXPECT_TRUE(ExecuteVerb(service, multisetAttributes).Get().IsOK());
    // The list covers both requests: first the Multiset key, then the two attributes in the order
    // in which they were added.
    EXPECT_EQ(service->Calls, (std::vector<TString>{"k=1", "x=2", "y=2"}));

    // Below anything but "/@" the request is refused.
    auto misplaced = New<TTypedKPathRequest<NProto::TReqMultisetAttributes, NProto::TRspMultisetAttributes>>(
        "Node",
        "MultisetAttributes",
        "",
        true);
    EXPECT_EQ(
        Describe(ExecuteVerb(service, misplaced).Get()),
        "1: Expected \"slash\" in KPath but found end-of-string");
}

////////////////////////////////////////////////////////////////////////////////

TEST(TKPathClientHelpersTest, RequestsAsTheHelpersWriteThem)
{
    auto service = New<TScriptedService>();
    // Reads the body of the latest request at the time of the call. It has to be called right
    // after the helper under test, since the next invocation overwrites InvokedRequest.
    auto body = [&] {
        return Hex(service->InvokedRequest[1]);
    };

    NProto::TRspGet get;
    get.set_value("<a=1>\x01\x02x");
    service->ReplyBody = Envelope(get);
    auto value = SyncKPathGet(service, "", std::nullopt);
    // With std::nullopt no attribute filter is sent, whereas the empty vector further down is sent
    // as an empty filter, 0A 00.
    EXPECT_EQ(body(), "0000000000000000");
    // The value bytes come back as they were written, unchecked.
    EXPECT_EQ(value.GetType(), EKsonType::Node);
    EXPECT_EQ(value.AsStringBuf(), "<a=1>\x01\x02x");
    // A reply without a value gives a KSON string with no bytes, not a null one.
    service->ReplyBody = Envelope(NProto::TRspGet());
    auto empty = SyncKPathGet(service, "", std::vector<TString>{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty.AsStringBuf(), "");
    EXPECT_EQ(body(), Strip("00000000 02000000 0A00"));
    SyncKPathGet(service, "", std::vector<TString>{"b", "a", "b"});
    // Keys go out in the given order with duplicates kept: three keys of 3 bytes make 9, and with
    // the 2 bytes in front the message has 0B = 11.
    EXPECT_EQ(body(), Strip("00000000 0B000000 0A09 0A0162 0A0161 0A0162"));

    // Back to the default empty reply, which suits verbs whose response is not read.
    service->ReplyBody = {};
    SyncKPathSet(service, "", TKsonString(TString("1"), EKsonType::Node), /*recursive*/ false);
    // The value "1" is 0A 01 31, and the false recursive flag follows explicitly as 10 00, which
    // gives 5 bytes.
    EXPECT_EQ(body(), Strip("00000000 05000000 0A0131 1000"));
    SyncKPathRemove(service, "", /*recursive*/ true, /*force*/ false);
    EXPECT_EQ(body(), Strip("00000000 04000000 0801 1000"));
    // An Exists reply without a value reads false.
    EXPECT_FALSE(SyncKPathExists(service, ""));

    NProto::TRspList list;
    list.set_value("[]");
    service->ReplyBody = Envelope(list);
    SyncKPathList(service, "", std::nullopt);
    EXPECT_EQ(body(), "0000000000000000");
    SyncKPathList(service, "", 0);
    // A limit of 0 is sent as such and is not treated like a missing limit, for which the body
    // above stays empty.
    EXPECT_EQ(body(), Strip("00000000 02000000 1000"));
}

TEST(TKPathClientHelpersTest, ListReplies)
{
    // Attributes on the list or on its items are dropped and only the strings are returned. A map,
    // an item that is not a string, or an empty value fails the conversion.
    std::vector<std::pair<TString, TString>> cases{
        {"[a;b]", "a,b"},
        {"[]", ""},
        {"<incomplete=%true>[<x=1>a;b]", "a,b"},
        {"{a=1}", "error"},
        {"[a;1]", "error"},
        {"", "error"},
        // More after the list.
        {"[a] [b]", "error"},
    };
    auto service = New<TScriptedService>();
    for (const auto& [value, expected] : cases) {
        NProto::TRspList list;
        list.set_value(value);
        service->ReplyBody = Envelope(list);
        auto future = AsyncKPathList(service, "", std::nullopt);
        ASSERT_TRUE(future.IsSet());
        const auto& result = future.Get();
        // Just the fact of a failure is compared, not its text. The word "error" also keeps a
        // failed conversion apart from an empty list, which joins to "".
        EXPECT_EQ(result.IsOK() ? JoinSeq(",", result.Value()) : "error", expected) << value;
    }
}

TEST(TKPathClientHelpersTest, OnInMemoryTrees)
{
    auto root = Build("{a={b=1}}");
    EXPECT_EQ(Text(Build(SyncKPathGet(root, "/a", std::nullopt).ToString())), "{\"b\"=1;}");
    EXPECT_TRUE(SyncKPathExists(root, "/a/b"));
    EXPECT_FALSE(SyncKPathExists(root, "/a/c"));
    // The recursive flag is what allows the missing map "c" to be created on the way to "d".
    SyncKPathSet(root, "/a/c/d", TKsonString(TString("[1]"), EKsonType::Node), /*recursive*/ true);
    EXPECT_EQ(SyncKPathList(root, "/a", std::nullopt), (std::vector<TString>{"b", "c"}));
    SyncKPathRemove(root, "/a/b", /*recursive*/ true, /*force*/ false);
    // The node is already gone; force makes the second removal succeed instead of throwing.
    SyncKPathRemove(root, "/a/b", /*recursive*/ true, /*force*/ true);
    EXPECT_EQ(Text(root), "{\"a\"={\"c\"={\"d\"=[1;];};};}");

    // The value is there on return, so a cancel changes nothing.
    auto done = AsyncKPathGet(root, "/a/c/d/0", std::nullopt);
    ASSERT_TRUE(done.IsSet());
    done.Cancel(TError("late"));
    EXPECT_EQ(Text(Build(done.Get().ValueOrThrow().ToString())), "1");

    // Errors arrive unchanged: as the future's error, or thrown by the Sync form.
    auto future = AsyncKPathGet(root, "/x", std::nullopt);
    ASSERT_TRUE(future.IsSet());
    TString expected = "500: Error resolving path /x | 500: Root node has no child with key \"x\"";
    EXPECT_EQ(Describe(future.Get()), expected);
    try {
        SyncKPathGet(root, "/x", std::nullopt);
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(Describe(ex.Error()), expected);
        // The thrown error keeps its attributes as well as its text, so a caller can still read
        // which method failed.
        EXPECT_EQ(ex.Error().Attributes().Find<TString>("method"), "Get");
    }
    // For Set without recursive, the missing parent is reported by the verb and not by resolution,
    // so the "Error resolving path" wrapper is absent.
    EXPECT_EQ(
        Describe(AsyncKPathSet(root, "/x/y", TKsonString(TString("1"), EKsonType::Node), false).Get()),
        "500: Root node has no child with key \"x\"");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
