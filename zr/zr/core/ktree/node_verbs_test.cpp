/*
 * Runs the KPath verbs end to end on in-memory trees and checks the error chain, the result text
 * and the tree left behind. RunCases builds a tree for each table row, RunCase picks the protobuf
 * types from the verb name, and Run sends the message and decodes the reply. A row holds tree,
 * verb, path, request in protobuf text format, result, error and tree afterwards; an empty last
 * field means the tree must not change. Limits are tested by grafting small node subclasses under
 * the key "m", and Multiset also through a service that records its calls.
 */
#include <zr/zr/core/ktree/kpath_verbs_test_helpers.h>

#include <zr/zr/core/ktree/ephemeral_list_node.h>
#include <zr/zr/core/ktree/ephemeral_map_node.h>
#include <zr/zr/core/ktree/node_detail.h>

#include <zr/zr/core/rpc/message.h>

#include <util/string/cast.h>

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include <functional>
#include <type_traits>

namespace NZR::NKTree {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

template <class TReq, class TRsp>
std::pair<TError, TRsp> Run(const INodePtr& root, const TVerbCase& testCase)
{
    TReq request;
    google::protobuf::TextFormat::Parser parser;
    // Lets a row leave out a required field, such as the value of Set. Without this the text
    // parser would reject the row and the service's own answer could not be tested.
    parser.AllowPartialMessage(true);
    // A malformed row is reported here but the call still goes ahead, because the ASSERT forms of
    // gtest need a function that returns void.
    EXPECT_TRUE(parser.ParseFromString(testCase.Request, &request)) << testCase.Request;
    auto message = MakeRequestMessage(testCase.Verb, testCase.Path, request);
    TRsp response;
    // On failure the response is of no use, so RunCase reads it only after checking that the error
    // is OK.
    auto error = ParseResponse(Execute(root, message), &response);
    return {error, response};
}

// Reduces a List reply to its child count, so the rows need not fix an order for the keys. With
// "limit: 2" on Map3 the reply holds two items and the "incomplete" attribute, which gives "2
// incomplete".
TString ListResult(const TString& value)
{
    auto list = Build(value);
    auto result = ::ToString(list->AsList()->GetChildCount());
    // A missing attribute counts as false, so a full reply is shown as the bare count.
    if (list->Attributes().Find<bool>("incomplete").value_or(false)) {
        result += " incomplete";
    }
    return result;
}

// Runs the verb of the case on a fresh tree; the result text and the error text.
std::pair<TString, TString> RunCase(const INodePtr& root, const TVerbCase& testCase)
{
    // Starts out as success with an empty result. Verbs that return no value, such as Set and
    // Remove, overwrite only the error, so their rows leave the result field empty.
    TError error;
    TString result;
    const auto& verb = testCase.Verb;
    if (verb == "Get") {
        auto [e, rsp] = Run<NProto::TReqGet, NProto::TRspGet>(root, testCase);
        error = e;
        // The reply is parsed and printed again through Text, which gives it the same notation as
        // the tree dumps: quoted keys and a semicolon after each item.
        result = error.IsOK() ? Text(Build(rsp.value())) : "";
    } else if (verb == "GetKey") {
        auto [e, rsp] = Run<NProto::TReqGetKey, NProto::TRspGetKey>(root, testCase);
        error = e;
        result = error.IsOK() ? Text(Build(rsp.value())) : "";
    } else if (verb == "Set") {
        error = Run<NProto::TReqSet, NProto::TRspSet>(root, testCase).first;
    } else if (verb == "Remove") {
        error = Run<NProto::TReqRemove, NProto::TRspRemove>(root, testCase).first;
    } else if (verb == "List") {
        auto [e, rsp] = Run<NProto::TReqList, NProto::TRspList>(root, testCase);
        error = e;
        result = error.IsOK() ? ListResult(rsp.value()) : "";
    } else if (verb == "Exists") {
        auto [e, rsp] = Run<NProto::TReqExists, NProto::TRspExists>(root, testCase);
        error = e;
        // Keeps three outcomes apart: "true", "false", and an empty text when the call itself
        // failed, as it does for /l/first.
        result = error.IsOK() ? (rsp.value() ? "true" : "false") : "";
    } else if (verb == "Multiset") {
        error = Run<NProto::TReqMultiset, NProto::TRspMultiset>(root, testCase).first;
    } else {
        // A misspelled verb in a row must fail the test; otherwise the untouched error and result
        // would look like a successful call.
        ADD_FAILURE() << verb;
    }

    // The chain joins nested errors as "code: message" with " | " between them, outermost first,
    // and is empty on success.
    return {result, FormatErrorChain(error)};
}

// The build function turns the tree text of a row into the root node. The limit tests pass
// BuildLimited here to get nodes with lower limits.
void RunCases(const std::vector<TVerbCase>& cases, const std::function<INodePtr(const TString&)>& build = Build)
{
    for (const auto& testCase : cases) {
        auto root = build(testCase.Tree);
        // Must be taken before the verb runs, since Set and Remove change this same tree in place.
        // Rows with an empty last field compare against it, so a failing verb is also checked for
        // leaving nothing half done.
        auto before = Text(root);
        auto [result, error] = RunCase(root, testCase);
        auto where = Format("%v %v {%v} on %v", testCase.Verb, testCase.Path, testCase.Request, testCase.Tree);
        EXPECT_EQ(error, testCase.Error) << where;
        EXPECT_EQ(result, testCase.Result) << where;
        EXPECT_EQ(Text(root), testCase.TreeAfter.empty() ? before : testCase.TreeAfter) << where;
    }
}

// One tree with a number, a string and a list inside a map, enough for key lookup, list indexes
// and paths that run into a leaf.
const TString Map3 = "{a=1;b=\"x\";c={d=[1;2]}}";
// The middle item carries an attribute, which shows whether attributes survive when items shift or
// a value is overwritten.
const TString List3 = "{l=[10;<t=1>11;12]}";

TEST(TNodeVerbsTest, Get)
{
    // A missing key ends in code 500, while stepping below the integer at /a ends in code 1. An
    // opaque node is cut to an entity when read from above but comes whole when it is the target
    // itself. Negative indexes count from the end: with three items, -3 is the first, -1 the last
    // and -4 is out of range.
    RunCases({
        {Map3, "Get", "", "", "{\"a\"=1;\"b\"=\"x\";\"c\"={\"d\"=[1;2;];};}", "", ""},
        {Map3, "Get", "/c/d", "", "[1;2;]", "", ""},
        {Map3, "Get", "/c/d/1", "limit: 1", "2", "", ""},
        {Map3, "Get", "&/a", "", "1", "", ""},
        {Map3, "Get", "/x", "", "", "500: Error resolving path /x | 500: Root node has no child with key \"x\"", ""},
        {Map3, "Get", "/a/b", "", "", "500: Error resolving path /a/b | 1: Node /a cannot have children", ""},
        {Map3, "Get", "/*", "", "", "500: Error resolving path /* | 1: \"*\" is only allowed for Remove method", ""},
        {Map3, "Get", "//a", "", "", "500: Error resolving path //a | 1: Unexpected \"slash\" token \"/\" in KPath", ""},
        {Map3, "Get", "/c/", "", "", "500: Error resolving path /c/ | 1: Unexpected end-of-string in KPath", ""},
        {Map3, "Get", "a", "", "", "500: Error resolving path a | 1: Expected \"slash\" in KPath but found \"literal\" token \"a\"", ""},
        {"{a=<x=1;y=2>1}", "Get", "/a", "attributes {keys: \"y\"}", "<\"y\"=2;>1", "", ""},
        {"{a=<x=1;y=2>1}", "Get", "/a", "attributes {}", "1", "", ""},
        {"{a=<opaque=%true>{b=1}}", "Get", "", "", "{\"a\"=<\"opaque\"=%true;>#;}", "", ""},
        {"{a=<opaque=%true>{b=1}}", "Get", "/a", "", "<\"opaque\"=%true;>{\"b\"=1;}", "", ""},
        // List paths on a list of three.
        {List3, "Get", "/l/0", "", "10", "", ""},
        {List3, "Get", "/l/-3", "", "10", "", ""},
        {List3, "Get", "/l/-1", "", "12", "", ""},
        {List3, "Get", "/l/1", "", "<\"t\"=1;>11", "", ""},
        {List3, "Get", "/l/3", "", "", "500: Error resolving path /l/3 | 500: Node /l has no child with index 3", ""},
        {List3, "Get", "/l/-4", "", "", "500: Error resolving path /l/-4 | 500: Node /l has no child with index -4", ""},
        {List3, "Get", "/l/first", "", "", "500: Error resolving path /l/first | 1: Invalid list index \"first\"", ""},
        {List3, "Get", "/l/*", "", "", "103: Method Get is not supported", ""},
    });
}

TEST(TNodeVerbsTest, GetKeyAndExists)
{
    // GetKey returns the key unescaped, so /p\/q gives "p/q", and a list item answers with its
    // index as a string. Exists turns missing keys, steps below a scalar and out-of-range indexes
    // into false, but a word that is no index at all, such as "first", remains an error.
    RunCases({
        {Map3, "GetKey", "/c", "", "\"c\"", "", ""},
        {"{\"p/q\"=1}", "GetKey", "/p\\/q", "", "\"p/q\"", "", ""},
        {List3, "GetKey", "/l/2", "", "\"2\"", "", ""},
        {Map3, "GetKey", "", "", "", "1: Node has no parent", ""},
        {Map3, "GetKey", "/c/d/@x", "", "", "500: Error resolving path /c/d/@x | 103: Method GetKey is not supported", ""},
        {Map3, "Exists", "", "", "true", "", ""},
        {Map3, "Exists", "/c/d/0", "", "true", "", ""},
        {Map3, "Exists", "/x", "", "false", "", ""},
        {Map3, "Exists", "/a/b/c", "", "false", "", ""},
        {Map3, "Exists", "&", "", "true", "", ""},
        {List3, "Exists", "/l/7", "", "false", "", ""},
        {List3, "Exists", "/l/-4", "", "false", "", ""},
        {List3, "Exists", "/l/first", "", "", "500: Error resolving path /l/first | 1: Invalid list index \"first\"", ""},
    });
}

TEST(TNodeVerbsTest, List)
{
    // The limit rows sit on the boundary: Map3 has three keys, so 3 is complete and 2 is not. A
    // limit of 0 is incomplete on Map3 but complete on an empty map, where nothing was left out.
    RunCases({
        {Map3, "List", "", "", "3", "", ""},
        {Map3, "List", "", "limit: 3", "3", "", ""},
        {Map3, "List", "", "limit: 2", "2 incomplete", "", ""},
        {Map3, "List", "", "limit: 0", "0 incomplete", "", ""},
        {"{}", "List", "", "limit: 0", "0", "", ""},
        {Map3, "List", "/c", "", "1", "", ""},
        {List3, "List", "/l", "", "", "103: Method List is not supported", ""},
        {Map3, "List", "/a", "", "", "103: Method List is not supported", ""},
        {Map3, "List", "/x", "", "", "500: Error resolving path /x | 500: Root node has no child with key \"x\"", ""},
    });

    // The keys carry the selected attributes.
    auto root = Build("{a=<x=1;y=2>1;b=<x=3>2}");
    // Sends List to the root and joins the printed items into one string.
    auto listed = [&](const TString& request) {
        NProto::TReqList req;
        EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(request, &req));
        NProto::TRspList rsp;
        EXPECT_TRUE(ParseResponse(Execute(root, MakeRequestMessage("List", "", req)), &rsp).IsOK());
        auto list = Build(rsp.value())->AsList()->GetChildren();
        // Sorting by the key text gives a fixed order to compare with, whatever order the map
        // returned its keys in.
        std::sort(list.begin(), list.end(), [](const auto& lhs, const auto& rhs) {
            return lhs->template GetValue<TString>() < rhs->template GetValue<TString>();
        });
        TString text;
        for (const auto& item : list) {
            text += Text(item);
        }
        return text;
    };
    // Without a selection all attributes come back. Selecting "y" leaves "b" bare because it has
    // only "x", and an empty selection message removes them all, so it differs from leaving the
    // field out.
    EXPECT_EQ(listed(""), "<\"x\"=1;\"y\"=2;>\"a\"<\"x\"=3;>\"b\"");
    EXPECT_EQ(listed("attributes {keys: \"y\"}"), "<\"y\"=2;>\"a\"\"b\"");
    EXPECT_EQ(listed("attributes {}"), "\"a\"\"b\"");
}

TEST(TNodeVerbsTest, Set)
{
    // A missing parent is an error unless "recursive" is set, which creates the maps in between. A
    // scalar keeps its type, so 5 may replace 1 at /a but a string may not. On three items
    // "after:-1" lands in the same place as "end", while "before:3" names no item and fails.
    // Overwriting item 1 keeps its attribute.
    RunCases({
        {"{}", "Set", "/a", "value: \"<q=1>{b=2}\"", "", "", "{\"a\"=<\"q\"=1;>{\"b\"=2;};}"},
        {"{}", "Set", "/a/b/c", "value: \"1\"", "", "500: Root node has no child with key \"a\"", ""},
        {"{}", "Set", "/a/b/c", "value: \"1\" recursive: true", "", "", "{\"a\"={\"b\"={\"c\"=1;};};}"},
        {"{a={}}", "Set", "/a/b\\/c", "value: \"1\"", "", "", "{\"a\"={\"b/c\"=1;};}"},
        {Map3, "Set", "/a", "value: \"5\"", "", "", "{\"a\"=5;\"b\"=\"x\";\"c\"={\"d\"=[1;2;];};}"},
        {Map3, "Set", "/a", "value: \"\\\"s\\\"\"", "", "1: Error occurred while parsing KSON | 1: Cannot update \"int64\" node with \"string\" value; types must match", ""},
        {Map3, "Set", "/c", "value: \"{e=1;f={g=1;g=2}}\"", "", "1: Error occurred while parsing KSON | 1: Duplicate key \"g\"", ""},
        {Map3, "Set", "", "value: \"{z=1}\"", "", "", "{\"z\"=1;}"},
        {Map3, "Set", "/n", "value: \"{a=1;a=2}\"", "", "1: Error occurred while parsing KSON | 1: Duplicate key \"a\"", ""},
        {Map3, "Set", "/c/d", "value: \"[3]\"", "", "", "{\"a\"=1;\"b\"=\"x\";\"c\"={\"d\"=[3;];};}"},
        // List positions.
        {List3, "Set", "/l/begin", "value: \"0\"", "", "", "{\"l\"=[0;10;<\"t\"=1;>11;12;];}"},
        {List3, "Set", "/l/end", "value: \"0\"", "", "", "{\"l\"=[10;<\"t\"=1;>11;12;0;];}"},
        {List3, "Set", "/l/after:-1", "value: \"0\"", "", "", "{\"l\"=[10;<\"t\"=1;>11;12;0;];}"},
        {List3, "Set", "/l/after:0", "value: \"0\"", "", "", "{\"l\"=[10;0;<\"t\"=1;>11;12;];}"},
        {List3, "Set", "/l/before:0", "value: \"0\"", "", "", "{\"l\"=[0;10;<\"t\"=1;>11;12;];}"},
        {List3, "Set", "/l/before:3", "value: \"0\"", "", "500: Error resolving path /l/before:3 | 500: Node /l has no child with index 3", ""},
        {List3, "Set", "/l/end", "value: \"0\" recursive: true", "", "1: List node /l does not support \"recursive\" option", ""},
        {List3, "Set", "/l/1", "value: \"7\"", "", "", "{\"l\"=[10;<\"t\"=1;>7;12;];}"},
        {List3, "Set", "/l/5", "value: \"7\"", "", "500: Error resolving path /l/5 | 500: Node /l has no child with index 5", ""},
        // A request without its required value decodes; the empty value does not parse.
        {Map3, "Set", "/a", "", "", "1: Error occurred while parsing KSON | 1: Unexpected end of stream while parsing node", ""},
    });
}

////////////////////////////////////////////////////////////////////////////////

// In-memory nodes whose classes lower the limits of composite nodes.
class TShortKeyMapNode
    : public TMapNode
{
public:
    TShortKeyMapNode()
        : TMapNode(/*shouldHideAttributes*/ false)
    { }

protected:
    // Low enough to be crossed by a readable key: "abc" is accepted and "abcd" is refused with
    // code 505.
    int GetMaxKeyLength() const override
    {
        return 3;
    }
};

// The base class is a parameter so that the same limit can be put on both map and list nodes.
template <class TNode>
class TTwoChildNode
    : public TNode
{
public:
    TTwoChildNode()
        : TNode(/*shouldHideAttributes*/ false)
    { }

protected:
    // With two as the limit, a row can start full and test that the next insertion is refused with
    // code 502.
    int GetMaxChildCount() const override
    {
        return 2;
    }
};

// The tree of `text` whose child "m" is moved, with its children, into a `TLimited`.
template <class TLimited>
INodePtr BuildLimited(const TString& text)
{
    // The text must have a map at the top with a child "m" of the kind that TLimited stands for.
    // Only children are moved below, not attributes, so the rows give "m" none.
    auto root = Build(text)->AsMap();
    auto source = root->GetChildOrThrow("m");
    auto limited = New<TLimited>();
    // Chosen at compile time because the two kinds of node differ in AddChild: a map needs a key,
    // a list does not.
    if constexpr (std::is_base_of_v<IMapNode, TLimited>) {
        for (const auto& [key, child] : source->AsMap()->GetChildren()) {
            // The child leaves its old parent before it joins the new one, so it is never held by
            // two parents at once.
            source->AsMap()->RemoveChild(child);
            limited->AddChild(key, child);
        }
    } else {
        for (const auto& child : source->AsList()->GetChildren()) {
            // Taking items from the front and appending them keeps their order, so [1;2] is still
            // [1;2] in the new node.
            source->AsList()->RemoveChild(child);
            limited->AddChild(child);
        }
    }
    // The filled node takes the place of the old one under the same key, which is why the expected
    // errors name /m.
    root->ReplaceChild(source, limited);
    return root;
}

TEST(TNodeVerbsTest, KeyLengthLimit)
{
    // The recursive rows wrap this same error in an outer one. It names /m even when the long key
    // would sit below the new "ab", and the unchanged tree shows that "ab" was not left behind.
    const TString keyError = "505: Map node /m is not allowed to contain items with keys longer than 3 symbols";
    RunCases({
                 {"{m={}}", "Set", "/m/abc", "value: \"1\"", "", "", "{\"m\"={\"abc\"=1;};}"},
                 {"{m={}}", "Set", "/m/abcd", "value: \"1\"", "", keyError, ""},
                 {"{m={}}", "Set", "/m/abcd", "value: \"1\" recursive: true", "", "1: Failed to set node recursively | " + keyError, ""},
                 {"{m={}}", "Set", "/m/ab/abcd", "value: \"1\" recursive: true", "", "1: Failed to set node recursively | " + keyError, ""},
                 {"{m={}}", "Set", "/m/ab/abc", "value: \"1\" recursive: true", "", "", "{\"m\"={\"ab\"={\"abc\"=1;};};}"},
             },
        BuildLimited<TShortKeyMapNode>);
}

TEST(TNodeVerbsTest, ChildCountLimit)
{
    // Shared by the map and list rows, as the message speaks of a composite node. The recursive
    // row expects it as the inner error.
    const TString countError = "502: Composite node /m is not allowed to contain more than 2 items";
    RunCases({
                 {"{m={a=1}}", "Set", "/m/b", "value: \"2\"", "", "", "{\"m\"={\"a\"=1;\"b\"=2;};}"},
                 {"{m={a=1;b=2}}", "Set", "/m/c", "value: \"3\"", "", countError, ""},
                 {"{m={a=1;b=2}}", "Set", "/m/c/d", "value: \"3\" recursive: true", "", "1: Failed to set node recursively | " + countError, ""},
                 // Replacing a child adds none.
                 {"{m={a=1;b=2}}", "Set", "/m/a", "value: \"5\"", "", "", "{\"m\"={\"a\"=5;\"b\"=2;};}"},
             },
        BuildLimited<TTwoChildNode<TMapNode>>);

    // Appending, prepending and inserting in the middle are each tried on a full list. Overwriting
    // item 1 keeps the count at two and must succeed.
    RunCases({
                 {"{m=[1]}", "Set", "/m/end", "value: \"2\"", "", "", "{\"m\"=[1;2;];}"},
                 {"{m=[1;2]}", "Set", "/m/end", "value: \"3\"", "", countError, ""},
                 {"{m=[1;2]}", "Set", "/m/begin", "value: \"3\"", "", countError, ""},
                 {"{m=[1;2]}", "Set", "/m/after:0", "value: \"3\"", "", countError, ""},
                 {"{m=[1;2]}", "Set", "/m/1", "value: \"3\"", "", "", "{\"m\"=[1;3;];}"},
             },
        BuildLimited<TTwoChildNode<TListNode>>);
}

TEST(TNodeVerbsTest, Remove)
{
    RunCases({
        {Map3, "Remove", "/a", "", "", "", "{\"b\"=\"x\";\"c\"={\"d\"=[1;2;];};}"},
        {Map3, "Remove", "/*", "", "", "", "{}"},
        {Map3, "Remove", "/c/*", "", "", "", "{\"a\"=1;\"b\"=\"x\";\"c\"={};}"},
        {Map3, "Remove", "/*/x", "", "", "500: Error resolving path /*/x | 1: Expected \"end_of_stream\" in KPath but found \"slash\" token \"/\"", ""},
        {Map3, "Remove", "/x", "", "", "500: Root node has no child with key \"x\"", ""},
        {Map3, "Remove", "/x", "force: true", "", "", ""},
        {Map3, "Remove", "/c", "recursive: false", "", "1: Cannot remove non-empty composite node", ""},
        {"{c={}}", "Remove", "/c", "recursive: false", "", "", "{}"},
        {Map3, "Remove", "", "", "", "1: Root node cannot be removed", ""},
        {List3, "Remove", "/l/*", "", "", "", "{\"l\"=[];}"},
        {List3, "Remove", "/l/-1", "", "", "", "{\"l\"=[10;<\"t\"=1;>11;];}"},
        {List3, "Remove", "/l/end", "", "", "500: Node /l has no child with key \"end\"", ""},
        {List3, "Remove", "/l/end", "force: true", "", "", ""},
        {List3, "Remove", "/l/3", "force: true", "", "500: Error resolving path /l/3 | 500: Node /l has no child with index 3", ""},
    });
}

TEST(TNodeVerbsTest, Multiset)
{
    // The bulk verbs need a target of the form "/@...".
    RunCases({
        {Map3, "Multiset", "/@", "subrequests {key: \"k\" value: \"1\"}", "", "", "<\"k\"=1;>" + Text(Build(Map3))},
        {Map3, "Multiset", "", "", "", "1: Expected \"slash\" in KPath but found end-of-string", ""},
        {Map3, "Multiset", "/a", "", "", "1: Expected \"slash\" in KPath but found end-of-string", ""},
    });
}

//! Serves Multiset below "/@" and records what reaches SetAttributes.
class TMultisetRecorder
    : public TKPathServiceBase
    , public TSupportsMultisetAttributes
{
public:
    // One entry per subrequest, written as "path:key=value", in the order of arrival.
    std::vector<TString> Calls;
    // When set, calls go to the base class implementation instead of being only recorded.
    bool Refuse = false;

protected:
    bool DoInvoke(const NRpc::IServiceContextPtr& context) override
    {
        // Returning false tells the caller that the method was not handled here.
        if (context->GetMethod() == "Multiset") {
            MultisetThunk(context, {});
            return true;
        }
        return false;
    }

    TResolveResult ResolveAttributes(const TString& path, const NRpc::IServiceContextPtr& /*context*/) override
    {
        // The path arrives without its "/@" prefix, so the prefix is put back and the request is
        // resolved to this very service. For "/@p" the argument is "p".
        return TResolveResultHere{"/@" + path};
    }

    void SetAttributes(const TString& path, TReqMultisetAttributes* request, TRspMultisetAttributes* response) override
    {
        // The base implementation is expected to throw its "not supported" error, which ends the
        // call before anything is recorded.
        if (Refuse) {
            TSupportsMultisetAttributes::SetAttributes(path, request, response);
        }
        for (const auto& subrequest : request->subrequests()) {
            // The test fills TReqMultiset, whose subrequests have a "key", while here they come as
            // TReqMultisetAttributes with an "attribute". The recorded text therefore also checks
            // that the pairs were carried over correctly.
            Calls.push_back(Format("%v:%v=%v", path, TStringBuf(subrequest.attribute()), TStringBuf(subrequest.value())));
        }
    }
};

TEST(TNodeVerbsTest, MultisetReachesSetAttributes)
{
    NProto::TReqMultiset request;
    for (auto key : {"x", "y", "z"}) {
        auto* subrequest = request.add_subrequests();
        // Three distinct pairs, x with x1 up to z with z1, make a lost, swapped or reordered
        // subrequest visible.
        subrequest->set_key(key);
        subrequest->set_value(TString(key) + "1");
    }
    NProto::TRspMultiset response;

    auto service = New<TMultisetRecorder>();
    // The leading "&" is accepted before the attribute path, and the "p" after "/@" must reach
    // SetAttributes as its path.
    EXPECT_TRUE(ParseResponse(Execute(service, MakeRequestMessage("Multiset", "&/@p", request, true)), &response).IsOK());
    EXPECT_EQ(service->Calls, (std::vector<TString>{"p:x=x1", "p:y=y1", "p:z=z1"}));

    service->Refuse = true;
    auto error = ParseResponse(Execute(service, MakeRequestMessage("Multiset", "/@", request, true)), &response);
    EXPECT_EQ(error.GetCode(), TErrorCode(103));
    // The message names MultisetAttributes although the request said Multiset.
    EXPECT_EQ(error.GetMessage(), "Method MultisetAttributes is not supported");
    // Failures below "/@" are marked with the kind of target that the path resolved to.
    EXPECT_EQ(error.Attributes().Find<TString>("resolve_type"), std::optional<TString>("attributes"));
}

TEST(TNodeVerbsTest, UnknownMethodAndMalformedBody)
{
    auto root = Build(Map3);
    NProto::TReqGet request;
    NProto::TRspGet response;
    auto error = ParseResponse(Execute(root, MakeRequestMessage("Copy", "", request)), &response);
    EXPECT_EQ(error.GetCode(), TErrorCode(103));
    EXPECT_EQ(error.GetMessage(), "Method Copy is not supported");
    // The request was aimed at the node itself, so the error lacks the mark that a refused call
    // below "/@" carries.
    EXPECT_FALSE(error.Attributes().Contains("resolve_type"));

    NRpc::NProto::TRequestHeader header;
    // The header is lifted from a well-formed Get message, which leaves the body as the only
    // broken part of the request built next.
    ZR_VERIFY(NRpc::ParseRequestHeader(MakeRequestMessage("Get", "", request), &header));
    auto shortBody = NRpc::CreateRequestMessage(header, TSharedRef::FromString("abc"), {});
    error = ParseResponse(Execute(root, shortBody), &response);
    EXPECT_EQ(error.GetCode(), TErrorCode(101));
    EXPECT_EQ(error.GetMessage(), "Error deserializing request body");
}

TEST(TNodeVerbsTest, SetKeepsIdentityOnFailure)
{
    // The nodes fetched here are kept by pointer until the end, to be compared with what the tree
    // holds after the failed calls.
    auto root = Build("{m={a=1};l=[1;2]}")->AsMap();
    auto map = root->GetChildOrThrow("m");
    auto list = root->GetChildOrThrow("l");
    auto item = list->AsList()->GetChildOrThrow(0);
    // Both values begin with a valid element and fail on a duplicate key nested deeper, so the
    // error appears only after part of the value has been read.
    for (auto [path, value] : {std::pair{"/m", "{x=1;y={z=1;z=1}}"}, std::pair{"/l", "[5;{q=1;q=2}]"}}) {
        NProto::TReqSet request;
        request.set_value(value);
        NProto::TRspSet response;
        EXPECT_FALSE(ParseResponse(Execute(root, MakeRequestMessage("Set", path, request, true)), &response).IsOK());
    }
    // These compare pointers, not contents: a failed Set must leave the very same node objects in
    // place, not equal copies.
    EXPECT_EQ(root->GetChildOrThrow("m"), map);
    EXPECT_EQ(root->GetChildOrThrow("l"), list);
    EXPECT_EQ(list->AsList()->GetChildOrThrow(0), item);
    // The path shows that the item is still attached to its list, and at its old index.
    EXPECT_EQ(item->GetPath(), "/l/0");
    EXPECT_EQ(Text(root), "{\"l\"=[1;2;];\"m\"={\"a\"=1;};}");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
