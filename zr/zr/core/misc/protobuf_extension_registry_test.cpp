/*
 * Tests the registry's lookups and deferred actions, the protobuf and KSON conversions of
 * extension sets, and the fatal checks on duplicates. Because the registry is one per process and
 * offers no way to remove an entry, tests that register types successfully run in a fresh process,
 * and the duplicate cases run in death-test children. The remaining tests share the registry of
 * the test process. Helpers build protobuf sets from tag and data pairs and parse KSON text into
 * tree nodes.
 */
#include <zr/zr/core/misc/protobuf_extension_registry.h>

#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/node.h>
#include <zr/zr/core/ktree/tree_builder.h>
#include <zr/zr/core/kson/parser.h>

#include <util/stream/str.h>
#include <util/system/testing/fresh_process.h>

#include <zr/zr_proto/zr/core/misc/proto/guid.pb.h>

#include <gtest/gtest.h>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

// The registry is process-wide: each test uses its own tags and names.

NProto::TExtensionSet MakeProtoSet(const std::vector<std::pair<int, std::string>>& extensions)
{
    // Keeps the given order and consults no registry, so a test can include tags that are unknown.
    NProto::TExtensionSet result;
    for (const auto& [tag, data] : extensions) {
        auto* extension = result.add_extensions();
        extension->set_tag(tag);
        extension->set_data(data);
    }
    return result;
}

TEST(TProtobufExtensionRegistryTest, UnregisteredExtensionsAreDropped)
{
    TExtensionSet set;
    // Neither tag is registered, so the data need not be valid wire bytes: the entries are dropped
    // before anything would interpret them.
    FromProto(&set, MakeProtoSet({{1001, "a"}, {1002, "b"}}));
    EXPECT_TRUE(set.Extensions.empty());
    EXPECT_FALSE(TProtobufExtensionRegistry::Get()->Find(1001));
    EXPECT_FALSE(TProtobufExtensionRegistry::Get()->Find(TString("nothing")));
}

// Follows one registered tag among unknown ones. Of tags 8, 7 and 9 only 7 enters the set.
// `ToProto` then puts it after the existing tag 3. Reading that result back into the same set
// drops 3 and appends 7 again, which gives two entries.
TEST(TProtobufExtensionRegistryTest, RegisteredExtensionsSurviveARoundTrip)
{
    // In a fresh process: a registration stays for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        auto* registry = TProtobufExtensionRegistry::Get();
        registry->Register(NProto::TGuid::descriptor(), 7, "guid_ext");

        auto found = registry->Find(7);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->Tag, 7);
        EXPECT_EQ(found->Name, "guid_ext");
        EXPECT_EQ(found->MessageDescriptor, NProto::TGuid::descriptor());
        auto byName = registry->Find(TString("guid_ext"));
        ASSERT_TRUE(byName);
        EXPECT_EQ(byName->Tag, 7);

        NProto::TGuid guid;
        guid.set_first(1);
        guid.set_second(2);
        auto bytes = guid.SerializeAsString();

        TExtensionSet set;
        FromProto(&set, MakeProtoSet({{8, "unknown"}, {7, bytes}, {9, "x"}}));
        ASSERT_EQ(set.Extensions.size(), 1u);
        EXPECT_EQ(set.Extensions[0].Tag, 7);
        EXPECT_EQ(set.Extensions[0].Data, bytes);

        // Appends after what is there already.
        auto proto = MakeProtoSet({{3, "kept"}});
        ToProto(&proto, set);
        ASSERT_EQ(proto.extensions_size(), 2);
        EXPECT_EQ(proto.extensions(0).tag(), 3);
        EXPECT_EQ(proto.extensions(0).data(), "kept");
        EXPECT_EQ(proto.extensions(1).tag(), 7);
        EXPECT_EQ(proto.extensions(1).data(), bytes);

        // FromProto appends too.
        FromProto(&set, proto);
        EXPECT_EQ(set.Extensions.size(), 2u);
    });
}

TEST(TProtobufExtensionRegistryTest, PendingActionsRunOnceAtTheNextLookup)
{
    auto* registry = TProtobufExtensionRegistry::Get();
    std::vector<int> runs;
    // The actions capture locals by reference, which works because the lookup below runs them
    // before the test returns.
    registry->AddAction([&] { runs.push_back(1); });
    registry->AddAction([&] {
        runs.push_back(2);
        // Queued from an action: runs in the same pass.
        registry->AddAction([&] { runs.push_back(3); });
    });
    // Queueing alone runs nothing.
    EXPECT_TRUE(runs.empty());
    // The result does not matter: a lookup that finds nothing still drains the queue first. The
    // action queued by the second one lands at the end of the queue, hence the order 1, 2, 3.
    registry->Find(12345);
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
    // Neither a lookup by name nor a direct `Initialize` repeats actions that have already run.
    registry->Find(TString("x"));
    registry->Initialize();
    EXPECT_EQ(runs, (std::vector<int>{1, 2, 3}));
}

NKTree::INodePtr ParseNode(TStringBuf text)
{
    // The builder consumes the parser's events, so parsing has to happen between `BeginTree` and
    // `EndTree`, which hands over the finished root.
    auto builder = NKTree::CreateBuilderFromFactory(NKTree::GetEphemeralNodeFactory(false));
    builder->BeginTree();
    NKson::ParseKsonStringBuffer(text, NKson::EKsonType::Node, builder.get());
    return builder->EndTree();
}

// Takes one extension to KSON text and back. Writing uses the registered name as the key and the
// message's fields as the value. Reading skips `unknown_name` and must reproduce the original wire
// bytes exactly. The last inputs cover a map with no registered key, which adds nothing, and a
// list in place of a map, which throws.
TEST(TProtobufExtensionRegistryTest, KsonFormOfExtensionSets)
{
    // In a fresh process: a registration stays for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        TProtobufExtensionRegistry::Get()->Register(NProto::TGuid::descriptor(), 71, "guid71");

        NProto::TGuid guid;
        guid.set_first(1);
        guid.set_second(2);
        auto bytes = guid.SerializeAsString();

        // Unregistered tags are dropped on the way in. The extension's message is the root of
        // its conversion, so its fields are written, not its converter's form.
        TExtensionSet set;
        FromProto(&set, MakeProtoSet({{71, bytes}, {72, "x"}}));
        TString kson;
        {
            TStringOutput output(kson);
            NKson::TKsonWriter writer(&output, NKson::EKsonFormat::Text);
            Serialize(set, &writer);
        }
        EXPECT_EQ(kson, "{\"guid71\"={\"first\"=1u;\"second\"=2u;};}");

        TExtensionSet parsed;
        Deserialize(parsed, ParseNode("{guid71={first=1u; second=2u}; unknown_name=1}"));
        ASSERT_EQ(parsed.Extensions.size(), 1u);
        EXPECT_EQ(parsed.Extensions[0].Tag, 71);
        EXPECT_EQ(parsed.Extensions[0].Data, bytes);

        TExtensionSet empty;
        Deserialize(empty, ParseNode("{nothing=1}"));
        EXPECT_TRUE(empty.Extensions.empty());
        EXPECT_THROW(Deserialize(empty, ParseNode("[1]")), std::exception);
    });
}

using TProtobufExtensionRegistryDeathTest = ::testing::Test;

// `EXPECT_EXIT` runs each block in a child process, so the entries made there do not reach the
// other tests. `Register` merely queues; it is the `Find` that runs the actions and stops the
// child. The pattern matches the text of the failed check, so renaming the checked variables in
// the registry also means changing it here.
TEST_F(TProtobufExtensionRegistryDeathTest, DuplicateTagOrName)
{
    EXPECT_EXIT(
        {
            auto* registry = TProtobufExtensionRegistry::Get();
            registry->Register(NProto::TGuid::descriptor(), 501, "dup_a");
            registry->Register(NProto::TGuid::descriptor(), 501, "dup_b");
            registry->Find(501);
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(tagInserted\\)");
    // The tags differ, so the second registration passes the tag check and fails on the shared
    // name.
    EXPECT_EXIT(
        {
            auto* registry = TProtobufExtensionRegistry::Get();
            registry->Register(NProto::TGuid::descriptor(), 502, "dup_c");
            registry->Register(NProto::TGuid::descriptor(), 503, "dup_c");
            registry->Find(502);
        },
        ::testing::KilledBySignal(SIGILL),
        "ZR_VERIFY\\(nameInserted\\)");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
