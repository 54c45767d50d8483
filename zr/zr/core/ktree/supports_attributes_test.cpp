/*
 * Runs attribute verbs as request messages through path resolution and a service context, then
 * compares the reply, the error chain and the state left behind. Table rows go through RunCases,
 * which takes a new root for every row, either an in-memory tree or a TAttributeService, and
 * describes its state before and after the verb. TAttributeService joins an ephemeral custom
 * dictionary with TTestProvider, whose flags and values the tests change directly to reach
 * refusals, failures and late values. Tests that need raw value bytes, a pending future, recorded
 * permission checks or a provider that throws build their messages or services by hand.
 */
#include <zr/zr/core/ktree/kpath_verbs_test_helpers.h>

#include <zr/zr/core/ktree/supports_attributes.h>

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/writer.h>

#include <library/cpp/zr/kson_string/convert.h>

#include <util/string/join.h>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include <algorithm>
#include <functional>

namespace NZR::NKTree {
namespace {

using namespace NTesting;
using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

TKsonString Kson(TStringBuf text)
{
    return TKsonString(text, EKsonType::Node);
}

// Rows are written as positional braces, so the order of the fields is part of every table.
// Inserting or swapping fields here would silently shift the strings, since all of them have the
// same type.
struct TAttributeCase
{
    // Serves both as the method name of the request and as the suffix of its message types, so it
    // has to match the protobuf names exactly.
    TString Verb;
    // The path in KPath syntax after C++ unescaping: "/a/@s\\/\\@" in a row reaches the service as
    // /a/@s\/\@ and names the key s/@.
    TString Path;
    // The request message in protobuf text form.
    TString Request;
    // Get: the value as KSON text (keys sorted); List: the names sorted and joined by
    // ","; Exists: "true" or "false"; else empty.
    TString Result;
    // The innermost error as "<code>: <message>"; empty for success.
    TString Error;
    // The state after the verb; empty when it must not change.
    TString StateAfter;
};

// Finds the message type by its full name, so "Get" with `request` set gives
// NZR.NKTree.NProto.TReqGet. The prototype belongs to the factory and must not be changed or
// freed; New() makes a separate message that the caller owns.
std::unique_ptr<google::protobuf::Message> NewVerbMessage(const TString& verb, bool request)
{
    auto name = Format("NZR.NKTree.NProto.%v%v", request ? "TReq" : "TRsp", verb);
    const auto* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    // A verb without a generated message type is a mistake in the table, not a result to compare,
    // so it stops the run here.
    ZR_VERIFY(descriptor);
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

TString SortedNames(const TString& listValue)
{
    // Sorting makes the comparison independent of the order in which the sources list their keys.
    // Repeats are kept on purpose: a key present in both sources shows up as "owner,owner".
    std::vector<TString> names;
    for (const auto& item : Build(listValue)->AsList()->GetChildren()) {
        names.push_back(item->AsString()->GetValue());
    }
    std::sort(names.begin(), names.end());
    return JoinSeq(",", names);
}

//! Text KSON with map keys sorted; a value that repeats a key stays in written order.
TString CanonicalText(const TString& value)
{
    // Build makes a real map node, which cannot hold one key twice, so a value that repeats a key
    // ends up in the handler. There the parser feeds the writer directly, with no node in between,
    // and the repeated key survives into the text.
    try {
        return Text(Build(value));
    } catch (const std::exception&) {
        TStringStream output;
        NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
        NKson::ParseKsonStringBuffer(value, EKsonType::Node, &writer);
        // The writer may still hold output of its own, so the flush has to come before the string
        // is taken.
        writer.Flush();
        return output.Str();
    }
}

//! Runs the case's verb as a request message through resolution and a service context.
std::pair<TString, TString> RunCase(const IKPathServicePtr& root, const TAttributeCase& testCase)
{
    // Returns the result first and the error second. On an error the result is empty, so a failing
    // row leaves Result empty as well; a successful verb without a value leaves both empty.
    auto request = NewVerbMessage(testCase.Verb, /*request*/ true);
    google::protobuf::TextFormat::Parser parser;
    // Lets a row leave out required fields, which the text parser would otherwise reject before
    // the service sees the request.
    parser.AllowPartialMessage(true);
    EXPECT_TRUE(parser.ParseFromString(testCase.Request, request.get())) << testCase.Request;
    auto response = NewVerbMessage(testCase.Verb, /*request*/ false);
    auto error = ParseResponse(Execute(root, MakeRequestMessage(testCase.Verb, testCase.Path, *request)), response.get());

    if (!error.IsOK()) {
        return {"", FormatErrorChain(error)};
    }
    // Reflection lets one function serve every verb. A response type without a "value" field gives
    // an empty result, and the type of the field tells the flag of Exists from the KSON of Get and
    // List.
    const auto* field = response->GetDescriptor()->FindFieldByName("value");
    if (!field) {
        return {"", ""};
    }
    const auto* reflection = response->GetReflection();
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_BOOL) {
        return {reflection->GetBool(*response, field) ? "true" : "false", ""};
    }
    auto value = reflection->GetString(*response, field);
    return {testCase.Verb == "List" ? SortedNames(value) : CanonicalText(value), ""};
}

// A new root for every row keeps one row's writes out of the next, so rows can be added, removed
// or reordered freely.
void RunCases(
    const std::vector<TAttributeCase>& cases,
    const std::function<IKPathServicePtr()>& makeRoot,
    const std::function<TString(const IKPathServicePtr&)>& describeState)
{
    for (const auto& testCase : cases) {
        auto root = makeRoot();
        // Has to be taken before the verb runs. Rows with an empty StateAfter are compared with
        // it, which also catches a read that changes something or a failed write that leaves a
        // trace.
        auto before = describeState(root);
        auto [result, error] = RunCase(root, testCase);
        auto where = Format("%v %v {%v}", testCase.Verb, testCase.Path, testCase.Request);
        // These are EXPECT checks, so one row can report a wrong error, result and state together
        // and the loop still goes on. `where` names the row in each message.
        EXPECT_EQ(error, testCase.Error) << where;
        EXPECT_EQ(result, testCase.Result) << where;
        EXPECT_EQ(describeState(root), testCase.StateAfter.empty() ? before : testCase.StateAfter) << where;
    }
}

//! Cases on a fresh in-memory tree, the whole tree as the state.
void RunTreeCases(const std::vector<TAttributeCase>& cases, const TString& tree)
{
    RunCases(
        cases,
        [&] {
            return IKPathServicePtr(Build(tree));
        },
        [](const IKPathServicePtr& root) {
            // The state is the text of the whole root, so a verb on /a that touched /b would be
            // noticed too. The cast succeeds because the root was made by Build.
            return Text(dynamic_cast<INode*>(root.Get()));
        });
}

// The attributes of /a in canonical text, with the rest of the tree.
TString Tree(const TString& attributes)
{
    // Expects the attributes already in canonical form: Tree("\"x\"=9;") gives
    // {"a"=<"x"=9;>1;"b"=2;}. It writes the angle brackets even for no attributes, so rows that
    // end without any spell out the tree themselves.
    return Format("{\"a\"=<%v>1;\"b\"=2;}", attributes);
}

// Has one attribute of each shape the paths must enter: a scalar, a list, a map whose child has
// attributes of its own, and a key that needs escaping in a path.
const TString Attributed = "{a=<x=1;y=[1;2;3];m={p=1;q=<t=1>2};\"s/@\"=\"v\">1;b=2}";

TEST(TAttributeVerbsTest, Read)
{
    // Rows to compare with each other: no key filter returns the whole map, while a filter that
    // names no keys returns {}, and a filtered key that does not exist is left out without an
    // error. Index -1 in [1;2;3] counts from the end and gives 3. Where Get fails on a missing
    // key, a bad index or a child of a scalar, Exists answers false. StateAfter is empty
    // throughout, so each read must leave the tree as it was.
    RunTreeCases(
        {
            {"Get", "/a/@", "", "{\"m\"={\"p\"=1;\"q\"=<\"t\"=1;>2;};\"s/@\"=\"v\";\"x\"=1;\"y\"=[1;2;3;];}", "", ""},
            {"Get", "/a/@", "attributes {keys: \"x\" keys: \"m\" keys: \"nope\"}", "{\"m\"={\"p\"=1;\"q\"=<\"t\"=1;>2;};\"x\"=1;}", "", ""},
            {"Get", "/a/@", "attributes {}", "{}", "", ""},
            {"Get", "/b/@", "", "{}", "", ""},
            {"Get", "&/a/@x", "", "1", "", ""},
            {"Get", "/a/@y/0", "", "1", "", ""},
            {"Get", "/a/@y/-1", "", "3", "", ""},
            {"Get", "/a/@m/q", "", "<\"t\"=1;>2", "", ""},
            {"Get", "/a/@m/q/@t", "", "1", "", ""},
            {"Get", "/a/@s\\/\\@", "", "\"v\"", "", ""},
            {"Get", "/a/@y/5", "", "", "500: Error resolving path /5 | 500: Root node has no child with index 5", ""},
            {"Get", "/a/@x/z", "", "", "500: Error resolving path /z | 1: Root node cannot have children", ""},
            {"Get", "/a/@nope", "", "", "500: Attribute \"nope\" is not found", ""},
            {"Get", "/a/@no\\/pe", "", "", "500: Attribute \"no\\/pe\" is not found", ""},
            {"Get", "/a/@nope/0", "", "", "500: Attribute \"nope\" is not found", ""},
            {"Get", "/a/@/x", "", "", "1: Expected \"literal\" in KPath but found \"slash\" token \"/\"", ""},
            {"Get", "/a/@*", "", "", "1: Expected \"literal\" in KPath but found \"asterisk\" token \"*\"", ""},
            {"List", "/a/@", "", "m,s/@,x,y", "", ""},
            {"List", "/b/@", "", "", "", ""},
            {"List", "/a/@m", "", "p,q", "", ""},
            {"List", "/a/@y", "", "", "103: Method List is not supported", ""},
            {"List", "/a/@nope", "", "", "500: Attribute \"nope\" is not found", ""},
            {"Exists", "/a/@", "", "true", "", ""},
            {"Exists", "/b/@", "", "true", "", ""},
            {"Exists", "/a/@x", "", "true", "", ""},
            {"Exists", "/a/@nope", "", "false", "", ""},
            {"Exists", "/a/@y/2", "", "true", "", ""},
            {"Exists", "/a/@y/9", "", "false", "", ""},
            {"Exists", "/a/@x/z", "", "false", "", ""},
            {"Exists", "/a/@nope/z", "", "false", "", ""},
            {"GetKey", "/a/@x", "", "", "500: Error resolving path /a/@x | 103: Method GetKey is not supported", ""},
        },
        Attributed);
}

TEST(TAttributeVerbsTest, Write)
{
    // The attributes are listed in sorted key order, as the canonical text prints them, whatever
    // order the starting tree or the request used.
    auto with = [](const TString& attributes) {
        return Tree(attributes);
    };
    RunTreeCases(
        {
            {"Set", "/a/@x", "value: \"5\"", "", "", with("\"m\"={\"p\"=1;};\"x\"=5;\"y\"=[1;2;3;];")},
            {"Set", "/a/@n\\/m", "value: \"<q=1>{}\"", "", "", with("\"m\"={\"p\"=1;};\"n/m\"=<\"q\"=1;>{};\"x\"=1;\"y\"=[1;2;3;];")},
            {"Set", "/a/@y/1", "value: \"7\"", "", "", with("\"m\"={\"p\"=1;};\"x\"=1;\"y\"=[1;7;3;];")},
            {"Set", "/a/@y/end", "value: \"4\"", "", "", with("\"m\"={\"p\"=1;};\"x\"=1;\"y\"=[1;2;3;4;];")},
            {"Set", "/a/@m/r", "value: \"{}\"", "", "", with("\"m\"={\"p\"=1;\"r\"={};};\"x\"=1;\"y\"=[1;2;3;];")},
            {"Set", "/a/@m/r/s", "value: \"1\"", "", "500: Root node has no child with key \"r\"", ""},
            {"Set", "/a/@x/z", "value: \"1\"", "", "500: Error resolving path /z | 1: Root node cannot have children", ""},
            {"Set", "/a/@nope/z", "value: \"1\"", "", "500: Custom attribute \"nope\" is not found", ""},
            {"Set", "/a/@", "value: \"{x=2;z=<u=1>3}\"", "", "", with("\"x\"=2;\"z\"=<\"u\"=1;>3;")},
            {"Set", "/a/@", "value: \"{\\\"\\\"=1}\"", "", "", with("\"\"=1;")},
            {"Set", "/a/@", "value: \"{}\"", "", "", "{\"a\"=1;\"b\"=2;}"},
            {"Set", "/a/@", "value: \"[1]\"", "", "1: Error occurred while parsing KSON | 1: Attributes can only be set from a map", ""},
            {"Set", "/a/@*", "value: \"1\"", "", "1: Unexpected \"asterisk\" token \"*\" in KPath", ""},
            {"Set", "/a/@/x", "value: \"1\"", "", "1: Unexpected \"slash\" token \"/\" in KPath", ""},
            {"Remove", "/a/@x", "", "", "", with("\"m\"={\"p\"=1;};\"y\"=[1;2;3;];")},
            {"Remove", "/a/@nope", "", "", "500: Custom attribute \"nope\" is not found", ""},
            {"Remove", "/a/@nope", "force: true", "", "", ""},
            {"Remove", "/a/@*", "", "", "", "{\"a\"=1;\"b\"=2;}"},
            {"Remove", "/b/@*", "", "", "", ""},
            {"Remove", "/a/@", "", "", "1: Unexpected end-of-string in KPath", ""},
            {"Remove", "/a/@y/0", "", "", "", with("\"m\"={\"p\"=1;};\"x\"=1;\"y\"=[2;3;];")},
            {"Remove", "/a/@y/*", "", "", "", with("\"m\"={\"p\"=1;};\"x\"=1;\"y\"=[];")},
            {"Remove", "/a/@m/zz", "", "", "500: Root node has no child with key \"zz\"", ""},
            {"Remove", "/a/@m/zz", "force: true", "", "", ""},
            {"Remove", "/a/@nope/zz", "", "", "500: Attribute \"nope\" is not found", ""},
            {"Remove", "/a/@nope/zz", "force: true", "", "", ""},
        },
        "{a=<x=1;y=[1;2;3];m={p=1}>1;b=2}");
}

TEST(TAttributeVerbsTest, Multiset)
{
    // The name in a subrequest is read as a path below the request's own path: "m/q" under /a/@
    // ends at /a/@m/q, and "p" under /a/@m ends at /a/@m/p. That is why key "q/r" fails with "q"
    // not found instead of creating a key with a slash. In the row with the refused name, "w"
    // comes after it and must not appear.
    RunTreeCases(
        {
            {"Multiset", "/a/@", "subrequests {key: \"x\" value: \"9\"} subrequests {key: \"z\" value: \"[]\"}", "", "", Tree("\"m\"={\"p\"=1;};\"x\"=9;\"z\"=[];")},
            {"MultisetAttributes", "/a/@", "subrequests {attribute: \"x\" value: \"9\"} subrequests {attribute: \"m/q\" value: \"2\"}", "", "", Tree("\"m\"={\"p\"=1;\"q\"=2;};\"x\"=9;")},
            {"MultisetAttributes", "/a/@m", "subrequests {attribute: \"p\" value: \"5\"}", "", "", Tree("\"m\"={\"p\"=5;};\"x\"=1;")},
            {"MultisetAttributes", "/a/@", "", "", "", ""},
            // The subrequests before a failing one stay applied.
            {"MultisetAttributes", "/a/@", "subrequests {attribute: \"x\" value: \"9\"} subrequests {attribute: \"\" value: \"1\"} subrequests {attribute: \"w\" value: \"1\"}", "", "1: Empty attribute names are not allowed", Tree("\"m\"={\"p\"=1;};\"x\"=9;")},
            {"Multiset", "/a/@", "subrequests {key: \"x\" value: \"9\"} subrequests {key: \"q/r\" value: \"1\"}", "", "500: Custom attribute \"q\" is not found", Tree("\"m\"={\"p\"=1;};\"x\"=9;")},
            {"MultisetAttributes", "/a", "subrequests {attribute: \"x\" value: \"9\"}", "", "1: Expected \"slash\" in KPath but found end-of-string", ""},
        },
        "{a=<x=1;m={p=1}>1;b=2}");
}

TEST(TAttributeVerbsTest, InjectedValueRefused)
{
    // Values are stored as they arrive and written verbatim into attribute maps: bytes
    // that hold more than one node would add keys of their own.
    auto deep = TString(300, '[') + TString(300, ']');
    // Most of these read as more than one node or as unbalanced text. Placed after "x"= in a map,
    // the first would become {"x"=1;"evil"=2}, and the one with two closing braces would end the
    // enclosing map early. The nested lists are a single node and are refused for their depth of
    // 300.
    std::vector<TString> injected = {
        "1;\"evil\"=2",
        "1;evil=2",
        "1 2",
        "{p=1}};\"evil\"={",
        "\"v\">1;\"evil\"=<y=2",
        "",
        deep,
    };
    for (const auto& value : injected) {
        // Each of the three verbs carries the value in a message field of its own, so the check
        // has to hold on all three ways in.
        for (TString verb : {"Set", "Multiset", "MultisetAttributes"}) {
            auto root = Build("{a=<x=1>1}");
            auto node = root->AsMap()->GetChildOrThrow("a");
            auto before = node->Attributes().FindKson("x");
            TSharedRefArray message;
            if (verb == "Set") {
                // Setting the fields directly passes the bytes as they are; the text form used by
                // the tables would need every value escaped first.
                NProto::TReqSet request;
                request.set_value(value);
                message = MakeRequestMessage(verb, "/a/@x", request, true);
            } else if (verb == "Multiset") {
                NProto::TReqMultiset request;
                auto* subrequest = request.add_subrequests();
                subrequest->set_key("x");
                subrequest->set_value(value);
                message = MakeRequestMessage(verb, "/a/@", request, true);
            } else {
                NProto::TReqMultisetAttributes request;
                auto* subrequest = request.add_subrequests();
                subrequest->set_attribute("x");
                subrequest->set_value(value);
                message = MakeRequestMessage(verb, "/a/@", request, true);
            }
            // One response type serves all three verbs, since only the error is examined.
            NProto::TRspSet response;
            auto error = ParseResponse(Execute(root, message), &response);
            EXPECT_FALSE(error.IsOK()) << verb << " " << value;
            // The key list reveals an added attribute and the comparison below it a changed one,
            // so both are needed to show that nothing was stored.
            EXPECT_EQ(node->Attributes().ListKeys(), std::vector<TString>{"x"}) << verb << " " << value;
            EXPECT_EQ(node->Attributes().FindKson("x"), before) << verb << " " << value;
        }
    }

    // A single node passes in either encoding, padding included; nesting up to the limit.
    auto binary = [](const TString& text) {
        // Goes through a node tree, so the binary form has the same content as the text. The
        // writer is buffered, and without the flush the stream could be read while still
        // incomplete.
        TStringStream stream;
        NKson::TBufferedBinaryKsonWriter writer(&stream);
        Serialize(*Build(text), &writer);
        writer.Flush();
        return stream.Str();
    };
    // The last value is nested 255 deep and accepted, while 300 above is refused, so the two loops
    // bracket the limit without fixing its exact value.
    for (const auto& value : {TString(" <q=1>{p=[1]} "), binary("<q=1>{p=[1]}"), TString(255, '[') + TString(255, ']')}) {
        auto root = Build("{a=1}");
        NProto::TReqSet request;
        request.set_value(value);
        NProto::TRspSet response;
        EXPECT_TRUE(ParseResponse(Execute(root, MakeRequestMessage("Set", "/a/@x", request, true)), &response).IsOK())
            << value;
        EXPECT_TRUE(root->AsMap()->GetChildOrThrow("a")->Attributes().Contains("x"));
    }
}

////////////////////////////////////////////////////////////////////////////////

// Builtin attributes, registered for these tests only.
REGISTER_INTERNED_ATTRIBUTE(fixed_size, TInternedAttributeKey(2401))
REGISTER_INTERNED_ATTRIBUTE(owner, TInternedAttributeKey(2402))
REGISTER_INTERNED_ATTRIBUTE(note, TInternedAttributeKey(2403))
REGISTER_INTERNED_ATTRIBUTE(blob, TInternedAttributeKey(2404))
REGISTER_INTERNED_ATTRIBUTE(lazy, TInternedAttributeKey(2405))
REGISTER_INTERNED_ATTRIBUTE(shadow, TInternedAttributeKey(2406))
REGISTER_INTERNED_ATTRIBUTE(broken, TInternedAttributeKey(2407))

//! fixed_size: read-only; owner: settable, not removable, guarded by Remove permission;
//! note: settable and removable, present only with a value; blob: opaque; lazy: served
//! only asynchronously; shadow: described as custom; broken: every access throws.
class TTestProvider
    : public ISystemAttributeProvider
{
public:
    // The synchronous values by plain key name, shared by the getter, setter and remover. "lazy"
    // and "note" have no entry at first; storing one for "note" is also what makes it available.
    THashMap<TString, TKsonString> Values;
    // Already fulfilled by the constructor, so ordinary reads of "lazy" reply at once. A test that
    // needs a pending reply puts a new promise here before sending its request.
    TPromise<TKsonString> LazyValue = NewPromise<TKsonString>();
    // Makes the setter return false without storing anything, which is a refusal, as opposed to
    // the exception thrown for "broken".
    bool RefuseSet = false;

    TTestProvider()
    {
        LazyValue.Set(Kson("5"));
        Values["fixed_size"] = Kson("7");
        Values["owner"] = Kson("{name=u;ids=[1;2]}");
        Values["blob"] = Kson("\"big\"");
    }

    void ListSystemAttributes(std::vector<TAttributeDescriptor>* descriptors) override
    {
        // The returned reference points into the vector and the next add may reallocate it, so any
        // further field has to be set in the same statement.
        auto add = [&](TStringBuf name, bool available, bool settable, bool removable) -> TAttributeDescriptor& {
            auto& descriptor = descriptors->emplace_back();
            descriptor.InternedKey = TInternedAttributeKey::Lookup(name);
            descriptor.Available = available;
            descriptor.Settable = settable;
            descriptor.Removable = removable;
            return descriptor;
        };
        add("fixed_size", true, false, false);
        // A permission that differs from the one for custom attributes and from that of "note", so
        // the recorded checks show which attribute asked.
        add("owner", true, true, false).RequiredPermission = EPermission::Remove;
        add("note", Values.contains("note"), true, true);
        add("blob", true, false, false).Opaque = true;
        // Listed as available although GetBuiltinAttribute returns false for it; the value comes
        // from GetBuiltinAttributeAsync alone.
        add("lazy", true, false, false);
        // Missing from GetBuiltinAttributeKeys, so setting it stores a custom attribute, and until
        // then it does not exist.
        add("shadow", true, false, false).Custom = true;
        // Available only while the flag is set, so other tests can read the whole map without
        // running into its exception. It stays settable regardless, which lets a plain Set reach
        // the throwing setter.
        add("broken", Broken, true, Broken);
    }

    using ISystemAttributeProvider::ListSystemAttributes;

    const THashSet<TInternedAttributeKey>& GetBuiltinAttributeKeys() override
    {
        static const THashSet<TInternedAttributeKey> keys = [] {
            THashSet<TInternedAttributeKey> keys;
            for (TStringBuf name : {"fixed_size", "owner", "note", "blob", "lazy", "broken"}) {
                keys.insert(TInternedAttributeKey::Lookup(name));
            }
            return keys;
        }();
        return keys;
    }

    bool GetBuiltinAttribute(TInternedAttributeKey key, NKson::IKsonConsumer* consumer) override
    {
        // Looks at the key alone, not at the Broken flag, so this attribute throws even while it
        // is described as unavailable.
        ThrowIfBroken(key);
        auto it = Values.find(key.Unintern());
        if (it == Values.end()) {
            return false;
        }
        // Hands the stored KSON over as it is, without parsing it into separate events.
        consumer->OnRaw(NKson::TKsonStringBuf(it->second));
        return true;
    }

    TFuture<TKsonString> GetBuiltinAttributeAsync(TInternedAttributeKey key) override
    {
        if (key == TInternedAttributeKey::Lookup("lazy")) {
            return LazyValue.ToFuture();
        }
        // A null future says that the key has no asynchronous value, which differs from a future
        // that is still pending.
        return {};
    }

    bool SetBuiltinAttribute(TInternedAttributeKey key, const TKsonString& value) override
    {
        ThrowIfBroken(key);
        if (RefuseSet) {
            return false;
        }
        Values[key.Unintern()] = value;
        return true;
    }

    bool RemoveBuiltinAttribute(TInternedAttributeKey key) override
    {
        ThrowIfBroken(key);
        // False when there was nothing to erase. The verb turns that into an error, as when a
        // whole map leaves out "note" while it has no value.
        return Values.erase(key.Unintern()) > 0;
    }

    EPermission GetCustomAttributeModifyPermission() override
    {
        // Neither Write nor Remove, so a check made for custom attributes can be told apart from
        // one made for a builtin attribute.
        return EPermission::ChangeChildren;
    }

    // Changes only how "broken" is described, namely its availability and removability; access to
    // it throws either way.
    bool Broken = false;

private:
    void ThrowIfBroken(TInternedAttributeKey key)
    {
        if (key == TInternedAttributeKey::Lookup("broken")) {
            THROW_ERROR_EXCEPTION("Provider failure");
        }
    }
};

//! A service with nothing but attributes; records its permission checks.
class TAttributeService
    : public TSupportsAttributes
{
public:
    TTestProvider Provider;
    IAttributeDictionaryPtr Custom = CreateEphemeralAttributes();
    // With this or HasCustom cleared, the matching getter returns null, which stands for a service
    // without that source. The provider or dictionary itself keeps its content.
    bool HasProvider = true;
    bool HasCustom = true;
    std::vector<TString> Checks;
    // Unset refuses nothing, because an empty optional compares unequal to every permission.
    std::optional<EPermission> Refused;

    void ValidatePermission(EPermissionCheckScope scope, EPermission permission, const TString& user) override
    {
        EXPECT_EQ(scope, EPermissionCheckScope::Object);
        EXPECT_EQ(user, "");
        // Recorded before the refusal is thrown, so a denied check still appears in the list.
        Checks.push_back(FormatEnum(permission));
        if (Refused == permission) {
            THROW_ERROR_EXCEPTION("Access denied");
        }
    }

    //! The combined attributes (builtin first) in canonical text.
    TString State()
    {
        // Reading through the combined dictionary checks no permission, so describing the state
        // adds nothing to Checks. The text shows less than Get of "/@" does: "blob" is opaque,
        // "lazy" has no synchronous value, and a custom "owner" is hidden by the builtin one.
        // Removing the custom "owner" therefore leaves this text unchanged.
        return Text(GetCombinedAttributes()->ToMap());
    }

protected:
    // A verb used in these tests needs a branch here; false tells the caller that the method was
    // not handled.
    bool DoInvoke(const NRpc::IServiceContextPtr& context) override
    {
        const auto method = context->GetMethod();
        NRpc::THandlerInvocationOptions options;
        if (method == "Get") {
            GetThunk(context, options);
        } else if (method == "Set") {
            SetThunk(context, options);
        } else if (method == "Remove") {
            RemoveThunk(context, options);
        } else if (method == "List") {
            ListThunk(context, options);
        } else if (method == "Exists") {
            ExistsThunk(context, options);
        } else if (method == "Multiset") {
            MultisetThunk(context, options);
        } else if (method == "MultisetAttributes") {
            MultisetAttributesThunk(context, options);
        } else {
            return false;
        }
        return true;
    }

    IAttributeDictionary* GetCustomAttributes() override
    {
        // Returns a plain pointer; the dictionary stays owned by the service, which has to outlive
        // its use.
        return HasCustom ? Custom.Get() : nullptr;
    }

    ISystemAttributeProvider* GetBuiltinAttributeProvider() override
    {
        return HasProvider ? &Provider : nullptr;
    }
};

using TAttributeServicePtr = TIntrusivePtr<TAttributeService>;

// `setup` runs on every new service after the two custom attributes are stored and before the
// first state is described, so its changes count as the starting state and not as an effect of the
// verb.
void RunServiceCases(
    const std::vector<TAttributeCase>& cases,
    const std::function<void(TAttributeService*)>& setup = {})
{
    RunCases(
        cases,
        [&] {
            auto service = New<TAttributeService>();
            service->Custom->SetKson("c", Kson("1"));
            service->Custom->SetKson("owner", Kson("\"custom\""));
            if (setup) {
                setup(service.Get());
            }
            return IKPathServicePtr(service);
        },
        [](const IKPathServicePtr& root) {
            // The way down from the interface passes through virtual base classes, which
            // static_cast cannot cross.
            return dynamic_cast<TAttributeService*>(root.Get())->State();
        });
}

const TString ServiceState =
    "{\"c\"=1;\"fixed_size\"=7;\"owner\"={\"ids\"=[1;2;];\"name\"=\"u\";};}";

TEST(TAttributeVerbsTest, BuiltinRead)
{
    // "owner" is both builtin and custom: single reads take the custom value, the whole
    // map and the whole list name it twice.
    RunServiceCases(
        {
            {"Get", "/@", "",
                "{\"fixed_size\"=7;\"owner\"={\"name\"=\"u\";\"ids\"=[1;2;];};\"blob\"=#;\"lazy\"=5;\"owner\"=\"custom\";}",
                "", ""},
        },
        [](TAttributeService* service) {
            // The map repeats "owner" and is therefore compared in written order. Leaving a single
            // custom attribute keeps that order independent of how the custom dictionary orders
            // its keys.
            service->Custom->Remove("c");
        });
    // "blob" is # in the whole map but gives its full value when asked for by key. "note" is a
    // known builtin key without a value, so it is not found, does not exist and is not listed.
    RunServiceCases({
        {"Get", "/@fixed_size", "", "7", "", ""},
        {"Get", "/@owner", "", "\"custom\"", "", ""},
        {"Get", "/@blob", "", "\"big\"", "", ""},
        {"Get", "/@lazy", "", "5", "", ""},
        {"Get", "/@note", "", "", "500: Attribute \"note\" is not found", ""},
        {"List", "/@", "", "blob,c,fixed_size,lazy,owner,owner", "", ""},
        {"Exists", "/@blob", "", "true", "", ""},
        {"Exists", "/@lazy", "", "true", "", ""},
        {"Exists", "/@note", "", "false", "", ""},
        {"Exists", "/@shadow", "", "false", "", ""},
        {"Exists", "/@unknown_name", "", "false", "", ""},
    });

    // Without the custom value the builtin one is read, also inside it.
    RunServiceCases(
        {
            {"Get", "/@owner/ids/1", "", "2", "", ""},
            {"List", "/@owner", "", "ids,name", "", ""},
            {"Exists", "/@owner/name", "", "true", "", ""},
        },
        [](TAttributeService* service) {
            service->Custom->Remove("owner");
        });

    // A getter that throws fails the whole map with the key named.
    auto service = New<TAttributeService>();
    // Run by hand because a table would describe the state first, and that already fails with a
    // broken provider. The flag makes the attribute available, so the map read calls its getter.
    service->Provider.Broken = true;
    NProto::TRspGet response;
    auto error = ParseResponse(Execute(service, MakeRequestMessage("Get", "/@", NProto::TReqGet())), &response);
    EXPECT_EQ(FormatErrorChain(error), "1: Error getting builtin attribute \"broken\" | 1: Provider failure");
}

TEST(TAttributeVerbsTest, BuiltinWrite)
{
    // "owner" is in both sources: Set goes to the builtin value, also for /@owner/name, while
    // Remove takes the custom one. Removing inside a value writes the rest back, hence "cannot be
    // set" for /@fixed_size/x. In the row {c=1;d=3;owner=5} the custom keys and "owner" are stored
    // first; then the left-out "note" is removed, the provider returns false for want of a value,
    // and the verb fails with the earlier changes kept.
    RunServiceCases({
        {"Set", "/@fixed_size", "value: \"8\"", "", "1: Builtin attribute \"fixed_size\" cannot be set", ""},
        {"Set", "/@owner/name", "value: \"w\"", "", "",
            "{\"c\"=1;\"fixed_size\"=7;\"owner\"={\"ids\"=[1;2;];\"name\"=\"w\";};}"},
        {"Set", "/@owner", "value: \"3\"", "", "", "{\"c\"=1;\"fixed_size\"=7;\"owner\"=3;}"},
        {"Set", "/@note", "value: \"n\"", "", "", "{\"c\"=1;\"fixed_size\"=7;\"note\"=\"n\";\"owner\"={\"ids\"=[1;2;];\"name\"=\"u\";};}"},
        {"Set", "/@note/x", "value: \"1\"", "", "500: Builtin attribute \"note\" is not found", ""},
        {"Set", "/@shadow", "value: \"1\"", "", "", "{\"c\"=1;\"fixed_size\"=7;\"owner\"={\"ids\"=[1;2;];\"name\"=\"u\";};\"shadow\"=1;}"},
        {"Set", "/@broken", "value: \"1\"", "", "1: Error setting builtin attribute \"broken\" | 1: Provider failure", ""},
        {"Remove", "/@owner", "", "", "", ""},
        {"Remove", "/@fixed_size", "", "", "1: Attribute \"fixed_size\" cannot be removed", ""},
        {"Remove", "/@note", "", "", "500: Builtin attribute \"note\" is not found", ""},
        {"Remove", "/@unknown_name", "", "", "500: Attribute \"unknown_name\" is not found", ""},
        {"Remove", "/@unknown_name", "force: true", "", "", ""},
        {"Remove", "/@unknown_name/x", "force: true", "", "", ""},
        {"Remove", "/@*", "", "", "", "{\"fixed_size\"=7;\"owner\"={\"ids\"=[1;2;];\"name\"=\"u\";};}"},
        {"Remove", "/@fixed_size/x", "", "", "1: Builtin attribute \"fixed_size\" cannot be set", ""},
        {"Remove", "/@note/x", "force: true", "", "", ""},
        // Whole map: custom keys are replaced first, then builtin ones set or removed.
        {"Set", "/@", "value: \"{c=2;d=3;note=n}\"", "", "", "{\"c\"=2;\"d\"=3;\"fixed_size\"=7;\"note\"=\"n\";\"owner\"={\"ids\"=[1;2;];\"name\"=\"u\";};}"},
        {"Set", "/@", "value: \"{c=1;d=3;owner=5}\"", "", "1: Attribute \"note\" cannot be removed",
            "{\"c\"=1;\"d\"=3;\"fixed_size\"=7;\"owner\"=5;}"},
        {"Set", "/@", "value: \"{d=3;fixed_size=8}\"", "", "1: Builtin attribute \"fixed_size\" cannot be set",
            "{\"d\"=3;\"fixed_size\"=7;\"owner\"={\"ids\"=[1;2;];\"name\"=\"u\";};}"},
    });

    // The provider's failure is the inner error of the attribute's own (the state of a
    // broken provider cannot be read, hence no table).
    auto broken = New<TAttributeService>();
    // The flag also makes the attribute removable; without it the verb would not get as far as the
    // provider's remover.
    broken->Provider.Broken = true;
    NProto::TRspRemove removed;
    auto error = ParseResponse(Execute(broken, MakeRequestMessage("Remove", "/@broken", NProto::TReqRemove())), &removed);
    EXPECT_EQ(FormatErrorChain(error), "1: Error removing builtin attribute \"broken\" | 1: Provider failure");

    // Inside a builtin value a failed removal is not forgiven by force.
    RunServiceCases(
        {
            {"Remove", "/@owner/ids/7", "force: true", "", "500: Error resolving path /ids/7 | 500: Node /ids has no child with index 7", ""},
            {"Remove", "/@owner/name", "", "", "", "{\"c\"=1;\"fixed_size\"=7;\"owner\"={\"ids\"=[1;2;];};}"},
        },
        [](TAttributeService* service) {
            // With the custom string gone, the paths enter the builtin map {name=u;ids=[1;2]},
            // where index 7 lies beyond the two ids.
            service->Custom->Remove("owner");
        });

    // Without a custom dictionary, keys that name no builtin attribute are refused.
    RunServiceCases(
        {
            {"Set", "/@c", "value: \"1\"", "", "1: Custom attributes are not supported", ""},
            {"Remove", "/@c", "", "", "500: Attribute \"c\" is not found", ""},
            {"Set", "/@", "value: \"{zz=1;note=n;owner=5}\"", "", "1: Builtin attribute \"zz\" cannot be set",
                "{\"fixed_size\"=7;\"note\"=\"n\";\"owner\"=5;}"},
        },
        [](TAttributeService* service) {
            // The dictionary still holds "c" and "owner" but is no longer handed out, so they are
            // missing from the state. In the whole-map row "note" and "owner" are already set when
            // the leftover key "zz" is refused.
            service->HasCustom = false;
        });

    // Without a provider a missing key is a missing custom attribute.
    RunServiceCases(
        {
            {"Remove", "/@nope", "", "", "500: Custom attribute \"nope\" is not found", ""},
            {"Set", "/@fixed_size", "value: \"1\"", "", "", "{\"c\"=1;\"fixed_size\"=1;\"owner\"=\"custom\";}"},
        },
        [](TAttributeService* service) {
            // Every key is now an ordinary custom one: "fixed_size" can be set, and the state
            // shows the custom "owner" that the builtin value otherwise hides.
            service->HasProvider = false;
        });

    // A whole map that leaves out a removable builtin attribute removes it.
    RunServiceCases(
        {
            {"Set", "/@", "value: \"{c=1;owner=5}\"", "", "", "{\"c\"=1;\"fixed_size\"=7;\"owner\"=5;}"},
        },
        [](TAttributeService* service) {
            // Gives "note" a value, so leaving it out of the new map ends in a successful removal
            // and not in the error seen in the first table.
            service->Provider.Values["note"] = Kson("n");
        });

    RunServiceCases(
        {
            {"Set", "/@note", "value: \"n\"", "", "1: Builtin attribute \"note\" cannot be set", ""},
        },
        [](TAttributeService* service) {
            // A setter that returns false gives a plain "cannot be set" without an inner error,
            // unlike one that throws.
            service->Provider.RefuseSet = true;
        });
}

TEST(TAttributeVerbsTest, Permissions)
{
    // Clearing the list first limits each expectation to the checks of one operation. The service
    // itself is kept, so values set by one call are still there for the next.
    auto run = [](const TAttributeServicePtr& service, const TString& verb, const TString& path, const TString& request) {
        service->Checks.clear();
        return RunCase(service, {verb, path, request, "", "", ""}).second;
    };

    auto service = New<TAttributeService>();
    service->Custom->SetKson("c", Kson("1"));
    EXPECT_EQ(run(service, "Get", "/@c", ""), "");
    EXPECT_EQ(service->Checks, std::vector<TString>{"read"});
    EXPECT_EQ(run(service, "Exists", "/@", ""), "");
    EXPECT_EQ(service->Checks, std::vector<TString>{"read"});

    // One check per distinct permission within an operation.
    EXPECT_EQ(run(service, "Set", "/@", "value: \"{a=1;b=2;c=3;owner=5;note=n}\""), "");
    // The three custom keys share one check for change_children; "owner" asks for remove and
    // "note" for write.
    EXPECT_EQ(service->Checks, (std::vector<TString>{"change_children", "remove", "write"}));
    EXPECT_EQ(run(service, "Remove", "/@*", ""), "");
    EXPECT_EQ(service->Checks, std::vector<TString>{"change_children"});

    // A refusal comes before the change it guards.
    service->Refused = EPermission::Remove;
    EXPECT_EQ(run(service, "Set", "/@owner", "value: \"6\""), "1: Access denied");
    // The 5 comes from the whole-map Set above, which shows that the refused 6 did not reach the
    // provider.
    EXPECT_EQ(Text(Build(service->Provider.Values.at("owner").AsStringBuf())), "5");
    service->Refused = EPermission::Read;
    EXPECT_EQ(run(service, "List", "/@", ""), "1: Access denied");
}

TEST(TAttributeVerbsTest, ReplyWaitsForAsynchronousValue)
{
    auto service = New<TAttributeService>();
    // Replaces the promise that the constructor fulfilled, so both requests below find "lazy"
    // still pending.
    service->Provider.LazyValue = NewPromise<TKsonString>();

    std::vector<TFuture<TSharedRefArray>> responses;
    for (TString path : {"/@", "/@lazy"}) {
        auto context = CreateKPathContext(MakeRequestMessage("Get", path, NProto::TReqGet()));
        // The future is taken before the call, so the test can see that no reply exists yet when
        // Invoke returns.
        responses.push_back(context->GetAsyncResponseMessage());
        service->Invoke(context);
        EXPECT_FALSE(responses.back().IsSet()) << path;
    }

    // Completes both replies. The assertions that follow do not wait, so the replies have to be
    // finished by the time this call returns.
    service->Provider.LazyValue.Set(Kson("[9]"));
    std::vector<TString> values;
    for (const auto& response : responses) {
        ASSERT_TRUE(response.IsSet());
        NProto::TRspGet body;
        ASSERT_TRUE(ParseResponse(response.Get().ValueOrThrow(), &body).IsOK());
        values.push_back(Text(Build(body.value())));
    }
    EXPECT_EQ(values, (std::vector<TString>{
                          "{\"blob\"=#;\"fixed_size\"=7;\"lazy\"=[9;];\"owner\"={\"ids\"=[1;2;];\"name\"=\"u\";};}",
                          "[9;]",
                      }));
}

TEST(TAttributeVerbsTest, CombinedDictionary)
{
    auto service = New<TAttributeService>();
    service->Custom->SetKson("c", Kson("1"));
    service->Custom->SetKson("owner", Kson("\"custom\""));
    auto* combined = service->GetCombinedAttributes();

    // Present, readable builtin keys first (neither opaque nor custom), then custom ones.
    auto keys = combined->ListKeys();
    // Three builtin keys plus the custom "c" and "owner", so "owner" counts twice. The order of
    // the last two is left to the custom dictionary and not checked.
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(std::vector<TString>(keys.begin(), keys.begin() + 3), (std::vector<TString>{"fixed_size", "owner", "lazy"}));
    // "lazy" has no synchronous value: no pair.
    EXPECT_EQ(combined->ListPairs().size(), 4u);

    // The dictionary prefers the builtin value here, while a Get of /@owner on the same service
    // would return the custom one.
    EXPECT_EQ(combined->FindKson("owner"), service->Provider.Values.at("owner"));
    EXPECT_EQ(combined->FindKson("c"), Kson("1"));
    EXPECT_FALSE(combined->FindKson("shadow"));

    combined->SetKson("note", Kson("2"));
    EXPECT_EQ(service->Provider.Values.at("note"), Kson("2"));
    combined->SetKson("d", Kson("3"));
    EXPECT_TRUE(service->Custom->Contains("d"));
    EXPECT_TRUE(combined->Remove("note"));
    // Removing an absent key returns false here, where the Remove verb without force reports an
    // error.
    EXPECT_FALSE(combined->Remove("note"));
    EXPECT_TRUE(combined->Remove("d"));
    service->Provider.RefuseSet = true;
    EXPECT_THROW(combined->SetKson("note", Kson("1")), TErrorException);

    // The sources are fetched anew by each operation, so the dictionary pointer obtained earlier
    // notices the change.
    service->HasCustom = false;
    EXPECT_THROW(combined->SetKson("d", Kson("3")), TErrorException);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
