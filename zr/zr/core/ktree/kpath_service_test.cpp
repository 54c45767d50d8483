/*
 * Pins down the observable behaviour of the KPath request layer: log lines, wire bytes, path
 * splitting, error replies, permission caching and the handlers for missing nodes. Requests come
 * from MakeRequestMessage and are either wrapped by CreateKPathContext and driven by hand, or run
 * by Execute against a tree made by Build, so log output is checked with and without real verb
 * handlers. TResolveRecorder and TCountingPermissions take the place of real services and record
 * the hooks that get called. Many expectations are literal strings, so a changed message, field
 * number or order of logged pieces shows up here.
 */
#include <zr/zr/core/ktree/kpath_verbs_test_helpers.h>

#include <zr/zr/core/ktree/kpath_client.h>
#include <zr/zr/core/ktree/kpath_detail.h>

#include <zr/zr/core/rpc/message.h>
#include <zr/zr/core/rpc/private.h>
#include <zr/zr/core/rpc/service_context_test_helpers.h>

#include <zr/zr/core/misc/bus_error_codes.h>
#include <zr/zr/core/misc/serialize.h>

#include <library/cpp/zr/logging/logger.h>

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>


namespace NZR::NKTree {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

TString DecodeRaw(TStringBuf bytes)
{
    // Parses without a schema, so expectations name field numbers and wire values: renaming a
    // message field goes unnoticed, renumbering it does not.
    google::protobuf::UnknownFieldSet fields;
    EXPECT_TRUE(fields.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    TString text;
    google::protobuf::TextFormat::Printer printer;
    // Single-line mode puts a space after each printed field, hence the trailing blank in the
    // expected strings.
    printer.SetSingleLineMode(true);
    std::string out;
    printer.PrintUnknownFieldsToString(fields, &out);
    return TString(out);
}

// Strips the elapsed microseconds of "WallTime: <n>us".
TString MaskWallTime(TString line)
{
    auto begin = line.find("WallTime: ");
    if (begin != TString::npos) {
        // Ten is the length of "WallTime: ", which puts begin on the first digit: "WallTime: 57us,
        // Error: OK" becomes "WallTime: Nus, Error: OK". A line without the marker comes back
        // unchanged.
        begin += 10;
        auto end = line.find("us", begin);
        line = line.substr(0, begin) + "N" + line.substr(end);
    }
    return line;
}

////////////////////////////////////////////////////////////////////////////////

TEST(TKPathServiceContextTest, LogLines)
{
    NRpc::TCapturingLogManager logManager(NLogging::ELogLevel::Minimum);
    auto logger = logManager.MakeLogger("KPathTest");
    // The lines logged since the previous call.
    size_t seen = 0;
    // Moves `seen`, captured by reference, to the end of the log, so each block counts its own
    // lines: the first block logs two, and the second block's slice starts at index 2.
    auto newMessages = [&] {
        auto messages = logManager.Messages();
        std::vector<TString> result(messages.begin() + seen, messages.end());
        seen = messages.size();
        return result;
    };

    {
        // A context that records no information of its own.
        auto context = CreateKPathContext(MakeRequestMessage("Get", "/a", NProto::TReqGet()), logger);
        // Needed even with nothing to record, because this call produces the request line. The
        // next block leaves it out and gets a single line without WallTime.
        context->SetRequestInfo();
        context->Reply(TError());
        auto messages = newMessages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], "Node.Get /a <- Mutating: False, Retry: False");
        EXPECT_EQ(MaskWallTime(messages[1]), "Node.Get /a -> Mutating: False, WallTime: Nus, Error: OK");
    }

    {
        // Without a request line there is no wall time; a failure prints in full.
        auto context = CreateKPathContext(MakeRequestMessage("Set", "/b", NProto::TReqSet(), true), logger);
        context->Reply(TError("Boom"));
        auto messages = newMessages();
        ASSERT_EQ(messages.size(), 1u);
        // Compares a prefix only, as the full print of an error may go on after its message.
        EXPECT_TRUE(messages[0].StartsWith("Node.Set /b -> Mutating: True, Error: Boom")) << messages[0];
    }

    {
        // A verb run through the tree records its infos after the fixed pieces.
        auto root = Build("{a=1}");
        NProto::TRspExists response;
        auto message = MakeRequestMessage("Exists", "/a", NProto::TReqExists());
        ASSERT_TRUE(ParseResponse(Execute(root, message, logger), &response).IsOK());
        auto messages = newMessages();
        ASSERT_EQ(messages.size(), 2u);
        // Two spaces surround an empty path: resolution has used up "/a" by the time the verb runs
        // at the node. The first block, which skips resolution, still logs "/a".
        EXPECT_EQ(messages[0], "Node.Exists  <- Mutating: False, Retry: False");
        EXPECT_EQ(
            MaskWallTime(messages[1]),
            "Node.Exists  -> Mutating: False, Result: True, WallTime: Nus, Error: OK");
    }

    {
        auto root = Build("{a=1}");
        NProto::TRspGet response;
        auto message = MakeRequestMessage("Get", "/a", NProto::TReqGet());
        ASSERT_TRUE(ParseResponse(Execute(root, message, logger), &response).IsOK());
        auto messages = newMessages();
        ASSERT_EQ(messages.size(), 2u);
        // The Limit piece comes from the Get handler, which logs it even though the request sets
        // none.
        EXPECT_EQ(messages[0], "Node.Get  <- Mutating: False, Retry: False, Limit: <null>");
    }

    {
        // With a default logger nothing is recorded and the reply still completes.
        auto context = CreateKPathContext(MakeRequestMessage("Get", "/a", NProto::TReqGet()));
        context->SetRequestInfo("Limit: %v", 1);
        context->Reply(TError());
        // Reply completes the response future before it returns, so there is nothing to wait for.
        EXPECT_TRUE(context->GetAsyncResponseMessage().IsSet());
        EXPECT_TRUE(newMessages().empty());
    }
}

TEST(TKPathServiceContextTest, WireForms)
{
    auto request = MakeRequestMessage("Get", "/a", NProto::TReqGet());
    // The header's protobuf starts after the four signature bytes checked below. Field 104 is the
    // KPath extension, with the target path as its field 2.
    EXPECT_EQ(DecodeRaw(request[0].ToStringBuf().substr(4)), "2: \"Node\" 3: \"Get\" 104 { 1: 0 2: \"/a\" } ");
    EXPECT_EQ(request[0].ToStringBuf().substr(0, 4), "rpci");

    auto ok = NRpc::CreateErrorResponseMessage(TError());
    ASSERT_EQ(ok.Size(), 1u);
    // Full equality shows that no header bytes follow the signature in a plain success reply.
    EXPECT_EQ(ok[0].ToStringBuf(), "rpco");

    // The reply body is the envelope header, then TRspGet.
    auto response = Execute(Build("{a=\"v\"}"), request);
    // Has to stop the test on failure: a one-part message like the one above has no response[1] to
    // read.
    ASSERT_EQ(response.Size(), 2u);
    auto body = response[1].ToStringBuf();
    ASSERT_GE(body.size(), 8u);
    // The explicit length matters, since a view built from the plain literal would end at the
    // first zero byte and be empty.
    EXPECT_EQ(body.substr(0, 4), TStringBuf("\0\0\0\0", 4));
    EXPECT_EQ(DecodeRaw(body.substr(8)), "1: \"\\001\\002v\" ");
}

// A list item's key is its index as text, encoded just like a map key, so "/l/2" yields "2".
TEST(TKPathServiceContextTest, GetKeyBytes)
{
    auto root = Build("{a=1;l=[1;2;3]}");
    // The literals are split because a hex escape takes every hex digit that follows: "\x02a" in
    // one piece would be the single byte 0x2a.
    for (auto [path, bytes] : {std::pair{"/a", TStringBuf("\x01\x02"
                                                          "a")},
             std::pair{"/l/2", TStringBuf("\x01\x02"
                                          "2")}}) {
        NProto::TRspGetKey response;
        ASSERT_TRUE(ParseResponse(Execute(root, MakeRequestMessage("GetKey", path, NProto::TReqGetKey())), &response).IsOK());
        EXPECT_EQ(TStringBuf(response.value()), bytes);
    }
}

////////////////////////////////////////////////////////////////////////////////

class TResolveRecorder
    : public TKPathServiceBase
{
public:
    // Handler name and the path it received, in call order, such as "recursive:a/b".
    std::vector<TString> Calls;
    int AfterInvokeCalls = 0;
    // Chooses how DoInvoke ends: with an exception when set, otherwise with false, the answer for
    // an unrecognised method.
    bool Throw = false;

protected:
    TResolveResult ResolveSelf(const TString& path, const NRpc::IServiceContextPtr& context) override
    {
        Calls.push_back("self:" + path);
        return TKPathServiceBase::ResolveSelf(path, context);
    }

    TResolveResult ResolveAttributes(const TString& path, const NRpc::IServiceContextPtr& /*context*/) override
    {
        Calls.push_back("attributes:" + path);
        // Answers here instead of calling the base, whose version throws and would break off the
        // loop in ResolveForms.
        return TResolveResultHere{path};
    }

    TResolveResult ResolveRecursive(const TString& path, const NRpc::IServiceContextPtr& /*context*/) override
    {
        Calls.push_back("recursive:" + path);
        return TResolveResultHere{path};
    }

    bool DoInvoke(const NRpc::IServiceContextPtr& /*context*/) override
    {
        if (Throw) {
            THROW_ERROR_EXCEPTION("Handler failed");
        }
        return false;
    }

    void AfterInvoke(const NRpc::IServiceContextPtr& /*context*/) override
    {
        ++AfterInvokeCalls;
    }
};

// One leading "&" is dropped, then "/" or "/@", and the rest is passed on untouched: "&/a" leaves
// "a", "//a" leaves "/a", and an escaped slash keeps its backslash.
TEST(TKPathServiceBaseTest, ResolveForms)
{
    auto service = New<TResolveRecorder>();
    auto context = CreateKPathContext(MakeRequestMessage("Get", "", NProto::TReqGet()));
    for (TString path : {"", "&", "/a/b", "&/a", "/", "//a", "/*", "/@", "/@a/b", "/a\\/b"}) {
        service->Resolve(path, context);
    }
    std::vector<TString> expected{
        "self:", "self:", "recursive:a/b", "recursive:a", "recursive:", "recursive:/a", "recursive:*",
        "attributes:", "attributes:a/b", "recursive:a\\/b"};
    EXPECT_EQ(service->Calls, expected);

    for (auto [path, message] : {
             // Just one "&" is optional, so in "&&/a" the second is the unexpected token.
             std::pair{"a", "Expected \"slash\" in KPath but found \"literal\" token \"a\""},
             std::pair{"&&/a", "Expected \"slash\" in KPath but found \"ampersand\" token \"&\""},
             std::pair{"@a", "Expected \"slash\" in KPath but found \"at\" token \"@\""},
         }) {
        try {
            service->Resolve(path, context);
            // Reached only if Resolve did not throw; otherwise a wrongly accepted path would pass
            // silently.
            ADD_FAILURE() << path;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), message);
        }
    }

    auto plain = New<TKPathServiceBase>();
    // Without the recorder's overrides only the self form resolves; the child and attribute forms
    // below throw.
    EXPECT_TRUE(std::holds_alternative<IKPathService::TResolveResultHere>(plain->Resolve("", context)));
    for (auto [path, message] : {
             std::pair{"/a", "Object cannot have children"},
             std::pair{"/@a", "Object cannot have attributes"},
         }) {
        try {
            plain->Resolve(path, context);
            ADD_FAILURE() << path;
        } catch (const TErrorException& ex) {
            EXPECT_EQ(ex.Error().GetMessage(), message);
        }
    }
}

TEST(TKPathServiceBaseTest, InvokeRepliesOnce)
{
    for (bool fail : {false, true}) {
        auto service = New<TResolveRecorder>();
        service->Throw = fail;
        auto context = CreateKPathContext(MakeRequestMessage("Frobnicate", "", NProto::TReqGet()));
        // Must return normally in both rounds: a handler's exception and an unrecognised method
        // each become the context's error, and AfterInvoke still runs exactly once.
        service->Invoke(context);
        EXPECT_EQ(service->AfterInvokeCalls, 1);
        ASSERT_TRUE(context->IsReplied());
        const auto& error = context->GetError();
        if (fail) {
            EXPECT_EQ(error.GetMessage(), "Handler failed");
        } else {
            // The base replies NoSuchMethod, code 103, when DoInvoke returns false.
            EXPECT_EQ(error.GetCode(), TErrorCode(103));
            EXPECT_EQ(error.GetMessage(), "Method Frobnicate is not supported");
        }
    }
}

TEST(TKPathServiceBaseTest, NoneKsonFuture)
{
    ASSERT_TRUE(NoneKsonFuture.IsSet());
    // A null KSON string converts to false, which marks the attribute as not found.
    EXPECT_FALSE(NoneKsonFuture.Get().Value());
}

// What exists before main: the registered error codes of the enums the KPath units use,
// the RPC loggers and profilers, and the entity key written in place.
TEST(TKPathServiceBaseTest, ProcessWideObjectsOfStartUp)
{
    auto* registry = TErrorCodeRegistry::Get();
    // Gives "Namespace::Name" for a registered code and "none" for an unknown one, so a missing
    // registration fails as a readable mismatch rather than a null dereference.
    auto nameOf = [&](int code) -> TString {
        const auto* info = registry->FindStandaloneCode(code);
        return info ? info->Namespace + "::" + info->Name : TString("none");
    };
    EXPECT_EQ(nameOf(1), "NZR::Generic");
    EXPECT_EQ(nameOf(500), "NZR::NKTree::ResolveError");
    EXPECT_EQ(nameOf(505), "NZR::NKTree::MaxKeyLengthViolation");
    // The bus and the RPC layer both name 100 TransportError.
    EXPECT_TRUE(nameOf(100).EndsWith("::TransportError"));
    EXPECT_EQ(nameOf(103), "NZR::NRpc::NoSuchMethod");
    EXPECT_EQ(nameOf(1500), "NZR::NNet::Aborted");
    EXPECT_EQ(nameOf(20000), "NZR::NServiceDiscovery::EndpointSetDoesNotExist");

    EXPECT_EQ(NRpc::RpcServerLogger.GetCategory()->Name, "RpcServer");
    EXPECT_EQ(NRpc::RpcClientLogger.GetCategory()->Name, "RpcClient");
    EXPECT_EQ(NRpc::RpcServerProfiler.GetPrefix(), "/rpc/server");
    EXPECT_EQ(NRpc::RpcClientProfiler.GetPrefix(), "/rpc/client");
    EXPECT_EQ(NRpc::RpcServerProfiler.GetNamespace(), "zr");
    EXPECT_TRUE(NRpc::RpcClientProfiler.IsEnabled());
    EXPECT_TRUE(NRpc::RpcServerProfiler.GetTags().Tags().empty());

    EXPECT_EQ(TEntityStreamSaveContext::InlineKey, TEntitySerializationKey(-3));
    // Checks the raw index besides key equality, so the stored number itself is pinned.
    EXPECT_EQ(TEntityStreamSaveContext::InlineKey.Index, -3);
}

////////////////////////////////////////////////////////////////////////////////

class TCountingPermissions
    : public TSupportsPermissions
{
public:
    // Counts the checks that got past the cache and reached the service.
    int Calls = 0;

    void ValidatePermission(EPermissionCheckScope /*scope*/, EPermission /*permission*/, const TString& /*user*/) override
    {
        ++Calls;
    }
};

// The cache lives in the validator, so one instance serves the whole test: the repeated Write
// stays at one call and the first Read makes it two.
TEST(TSupportsPermissionsTest, CachingValidator)
{
    TCountingPermissions service;
    TSupportsPermissions::TCachingPermissionValidator validator(&service, EPermissionCheckScope::Object);
    validator.Validate(EPermission::Write, "");
    validator.Validate(EPermission::Write, "");
    EXPECT_EQ(service.Calls, 1);
    validator.Validate(EPermission::Read, "");
    EXPECT_EQ(service.Calls, 2);
    validator.Validate(EPermission::Read | EPermission::Remove, "");
    EXPECT_EQ(service.Calls, 2);
    // Results are cached per subject: Read was already accepted for "", yet "other" has no entry
    // and costs a third call.
    validator.Validate(EPermission::Read, "other");
    EXPECT_EQ(service.Calls, 3);
}

////////////////////////////////////////////////////////////////////////////////

TEST(TNodeWalkOptionsTest, Handlers)
{
    // One child of each kind gives every handler a fitting node, so they can be called directly
    // without walking a path.
    auto root = Build("{a={}; l=[]; s=\"x\"}")->AsMap();
    auto map = root->GetChildOrThrow("a")->AsMap();
    auto list = root->GetChildOrThrow("l")->AsList();
    auto scalar = root->GetChildOrThrow("s");

    // The Find options report something missing as a null result, where the Get options below
    // throw.
    EXPECT_FALSE(FindNodeByKPathOptions.OnMissingAttribute("k"));
    EXPECT_FALSE(FindNodeByKPathOptions.OnMissingChildKey(map, "b"));
    EXPECT_FALSE(FindNodeByKPathOptions.OnMissingChildIndex(list, 3));

    // Folds code and message into one string, such as "500: Node /a has no child...", and turns a
    // handler that fails to throw into "no error".
    auto messageOf = [](const std::function<void()>& action) -> TString {
        try {
            action();
        } catch (const TErrorException& ex) {
            return Format("%v: %v", static_cast<int>(ex.Error().GetCode()), ex.Error().GetMessage());
        }
        return "no error";
    };
    // Keys are escaped as in a KPath, so the slash in "x/y" is not read as a separator.
    EXPECT_EQ(messageOf([&] { GetNodeByKPathOptions.OnMissingAttribute("x/y"); }), "500: Attribute \"x\\/y\" is not found");
    EXPECT_EQ(messageOf([&] { GetNodeByKPathOptions.OnMissingChildKey(map, "b"); }), "500: Node /a has no child with key \"b\"");
    // The root has no path to print and is named "Root node" instead.
    EXPECT_EQ(messageOf([&] { GetNodeByKPathOptions.OnMissingChildKey(root, "@"); }), "500: Root node has no child with key \"\\@\"");
    EXPECT_EQ(messageOf([&] { GetNodeByKPathOptions.OnMissingChildIndex(list, 3); }), "500: Node /l has no child with index 3");
    EXPECT_EQ(messageOf([&] { GetNodeByKPathOptions.OnChildlessNode(scalar); }), "1: Node /s cannot have children");
    // Stepping below a scalar is an error even for the Find options, with generic code 1 rather
    // than the 500 of a missing node.
    EXPECT_EQ(messageOf([&] { FindNodeByKPathOptions.OnChildlessNode(scalar); }), "1: Node /s cannot have children");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
