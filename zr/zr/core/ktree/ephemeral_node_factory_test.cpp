/*
 * Exercises the in-memory node factories through the nodes they make: factory identity, default
 * values, transaction state, attribute storage and output, and parent links. Most tests borrow a
 * process-wide factory chosen by its hide flag, while those that commit or roll back create their
 * own, because a factory accepts only one of these calls, once. Attribute output is compared as
 * event log text, so key order and skipped keys show directly in the expected strings.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/ephemeral_attribute_owner.h>

#include <zr/zr/core/kson/async_consumer.h>
#include <zr/zr/core/kson/kson_event_log.h>

#include <gtest/gtest.h>

#include <thread>

namespace NZR::NKTree {
namespace {

using NKson::EKsonType;
using NKson::TKsonString;

////////////////////////////////////////////////////////////////////////////////

TKsonString Kson(TStringBuf text)
{
    return TKsonString(text, EKsonType::Node);
}

// The attribute events a node writes, as an event log.
TString WriteAttributes(
    const INodePtr& node,
    const std::optional<std::vector<TString>>& keys,
    bool stable = true)
{
    NKson::TKsonEventLog log;
    // The adapter turns the plain event log into the asynchronous consumer that nodes write to. It
    // points at the log, so the log must be declared first and outlive it.
    NKson::TAsyncKsonConsumerAdapter adapter(&log);
    node->WriteAttributes(&adapter, keys, stable);
    return log.GetLog();
}

TEST(TEphemeralNodeFactoryTest, ProcessWideFactories)
{
    auto* nonhiding = GetEphemeralNodeFactory(false);
    auto* hiding = GetEphemeralNodeFactory(true);
    // Addresses are compared, not behaviour: each flag value must map to one lasting object, and
    // the two flags to different ones.
    EXPECT_EQ(GetEphemeralNodeFactory(false), nonhiding);
    EXPECT_EQ(GetEphemeralNodeFactory(true), hiding);
    EXPECT_NE(nonhiding, hiding);

    EXPECT_FALSE(nonhiding->CreateMap()->ShouldHideAttributes());
    EXPECT_TRUE(hiding->CreateMap()->ShouldHideAttributes());
}

TEST(TEphemeralNodeFactoryTest, ConcurrentFirstUse)
{
    // The first calls race here; every thread must see the same two factories and build
    // its own trees through them.
    constexpr int ThreadCount = 8;
    // Both vectors get their full size before any thread starts. Each thread then writes only its
    // own slot and nothing reallocates, so no lock is needed.
    std::vector<INodeFactory*> seen(ThreadCount);
    std::vector<int> sizes(ThreadCount);
    std::vector<std::thread> threads;
    for (int index = 0; index < ThreadCount; ++index) {
        // The index is captured by value because the loop changes it while threads run. The rest
        // is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, index] {
            // Odd indices ask for the hiding factory, so four of the eight threads contend for
            // each of the two.
            auto* factory = GetEphemeralNodeFactory(index % 2 == 1);
            seen[index] = factory;
            // Only the factory is shared. The list and everything under it stay within this
            // thread, since nodes are not synchronised.
            auto list = factory->CreateList();
            for (int item = 0; item < 1000; ++item) {
                auto map = factory->CreateMap();
                map->AddChild("a", factory->CreateString());
                list->AddChild(map);
            }
            sizes[index] = list->GetChildCount();
        });
    }
    // Joining comes before the checks, as it makes the threads' writes to both vectors visible
    // here.
    for (auto& thread : threads) {
        thread.join();
    }
    for (int index = 0; index < ThreadCount; ++index) {
        EXPECT_EQ(seen[index], GetEphemeralNodeFactory(index % 2 == 1));
        EXPECT_EQ(sizes[index], 1000);
    }
}

TEST(TEphemeralNodeFactoryTest, CreatesDetachedNodesWithDefaults)
{
    for (bool hide : {false, true}) {
        auto factory = CreateEphemeralNodeFactory(hide);
        std::vector<std::pair<INodePtr, ENodeType>> nodes{
            {factory->CreateString(), ENodeType::String},
            {factory->CreateInt64(), ENodeType::Int64},
            {factory->CreateUint64(), ENodeType::Uint64},
            {factory->CreateDouble(), ENodeType::Double},
            {factory->CreateBoolean(), ENodeType::Boolean},
            {factory->CreateMap(), ENodeType::Map},
            {factory->CreateList(), ENodeType::List},
            {factory->CreateEntity(), ENodeType::Entity},
        };
        // Ending the transaction neither undoes nor forbids node creation.
        factory->Rollback();
        EXPECT_EQ(factory->CreateString()->GetValue(), "");

        for (const auto& [node, type] : nodes) {
            EXPECT_EQ(node->GetType(), type);
            EXPECT_EQ(node->ShouldHideAttributes(), hide);
            EXPECT_FALSE(node->GetParent());
            EXPECT_TRUE(node->Attributes().ListKeys().empty());
            // Factories made by a node carry its hide flag.
            auto nodeFactory = node->CreateFactory();
            EXPECT_EQ(nodeFactory->CreateList()->ShouldHideAttributes(), hide);
            // Each call returns a new factory, unlike the process-wide getter. The first one is
            // still held during the comparison, so the second cannot reuse its address.
            EXPECT_NE(nodeFactory.get(), node->CreateFactory().get());
        }
        // These indices follow the order of the initialiser above, so a kind inserted there shifts
        // them.
        EXPECT_EQ(nodes[0].first->AsString()->GetValue(), "");
        EXPECT_EQ(nodes[1].first->AsInt64()->GetValue(), 0);
        EXPECT_EQ(nodes[2].first->AsUint64()->GetValue(), 0u);
        EXPECT_EQ(nodes[3].first->AsDouble()->GetValue(), 0.0);
        EXPECT_FALSE(nodes[4].first->AsBoolean()->GetValue());
        EXPECT_EQ(nodes[5].first->AsMap()->GetChildCount(), 0);
        EXPECT_EQ(nodes[6].first->AsList()->GetChildCount(), 0);
    }
}

TEST(TEphemeralNodeFactoryTest, TransactionStates)
{
    // Destroyed while active: rolls back quietly.
    CreateEphemeralNodeFactory(false);
    // The temporary dies at the end of the statement, so this also destroys a factory that is no
    // longer active.
    CreateEphemeralNodeFactory(false)->Commit();
    CreateEphemeralNodeFactory(true)->Rollback();

    // The block runs in a child process, and its error output must match the pattern. Once
    // committed, a factory accepts no rollback; the next case checks the reverse order.
    EXPECT_DEATH({
        auto factory = CreateEphemeralNodeFactory(false);
        factory->Commit();
        factory->Rollback();
    },
        "State_ == EState::Active");
    EXPECT_DEATH({
        auto factory = CreateEphemeralNodeFactory(false);
        factory->Rollback();
        factory->Commit();
    },
        "State_ == EState::Active");
}

TEST(TEphemeralNodeFactoryTest, AttributeOwner)
{
    auto node = GetEphemeralNodeFactory(false)->CreateEntity();
    // HasAttributes is needed to see whether a dictionary exists, because Attributes() returns a
    // reference either way.
    auto* owner = dynamic_cast<TEphemeralAttributeOwner*>(node.Get());
    ASSERT_TRUE(owner);

    // Reading, and writing out, creates nothing.
    EXPECT_EQ(&node->Attributes(), &EmptyAttributes());
    EXPECT_EQ(WriteAttributes(node, std::nullopt), "");
    // Checked after both the read and the write-out, so it catches either of them creating a
    // dictionary.
    EXPECT_FALSE(owner->HasAttributes());

    auto* attributes = node->MutableAttributes();
    EXPECT_TRUE(owner->HasAttributes());
    EXPECT_EQ(&node->Attributes(), attributes);
    EXPECT_EQ(node->MutableAttributes(), attributes);

    // An emptied dictionary stays, and writes nothing.
    attributes->SetKson("a", Kson("1"));
    attributes->Remove("a");
    // The address must not fall back to EmptyAttributes(), or the pointer taken earlier would no
    // longer name the node's dictionary.
    EXPECT_EQ(&node->Attributes(), attributes);
    EXPECT_EQ(WriteAttributes(node, std::nullopt), "");
}

TEST(TEphemeralNodeFactoryTest, WriteAttributes)
{
    struct TCase
    {
        bool Hide;
        // No value means no filter, which differs from an empty list: on a non-hiding node the
        // first writes all three attributes, the second none. A list also overrides hiding, as the
        // row with "b" shows.
        std::optional<std::vector<TString>> Keys;
        bool Stable;
        // In the log, K: precedes a key and R: a raw value. An empty string means that not even
        // the enclosing brackets were written.
        TString Expected;
    };
    std::vector<TCase> cases{
        {false, std::nullopt, true, "< K:a R:1 K:b R:2 K:c R:x >"},
        {true, std::nullopt, true, ""},
        {true, std::vector<TString>{"b"}, true, "< K:b R:2 >"},
        {false, std::vector<TString>{}, true, ""},
        {true, std::vector<TString>{}, true, ""},
        // Listed keys the node lacks are skipped, repeated ones written once, and the
        // order is the node's, not the list's.
        {false, std::vector<TString>{"c", "zz", "a", "c"}, true, "< K:a R:1 K:c R:x >"},
        {false, std::vector<TString>{"zz"}, true, ""},
    };
    for (const auto& testCase : cases) {
        auto node = GetEphemeralNodeFactory(testCase.Hide)->CreateInt64();
        // Keys go in as c, a, b, so the sorted output a, b, c cannot come from insertion order.
        node->MutableAttributes()->SetKson("c", Kson("x"));
        node->MutableAttributes()->SetKson("a", Kson("1"));
        node->MutableAttributes()->SetKson("b", Kson("2"));
        // In the failure message 99 marks an absent key list; the lists above hold 0 to 4 keys.
        EXPECT_EQ(WriteAttributes(node, testCase.Keys, testCase.Stable), testCase.Expected)
            << testCase.Hide << " " << (testCase.Keys ? testCase.Keys->size() : 99);
    }

    // Values reach the consumer exactly as stored.
    auto binary = GetEphemeralNodeFactory(false)->CreateEntity();
    binary->MutableAttributes()->Set("n", 5);
    // Set converts the number itself, so the expected text is read back from the dictionary
    // instead of being spelled out.
    EXPECT_EQ(WriteAttributes(binary, std::nullopt),
        "< K:n R:" + binary->Attributes().FindKson("n").ToString() + " >");

    // Without sorting, the dictionary's own order.
    auto node = GetEphemeralNodeFactory(false)->CreateEntity();
    TString expected;
    for (TStringBuf key : {"c", "a", "b", "d", "e"}) {
        node->MutableAttributes()->SetKson(TString(key), Kson("%true"));
    }
    for (const auto& key : node->Attributes().ListKeys()) {
        // The first key opens the bracket and later ones only add a space: keys a and b give "<
        // K:a R:%true K:b R:%true", and the closing " >" is added in the comparison.
        expected += (expected.empty() ? "< K:" : " K:") + key + " R:%true";
    }
    EXPECT_EQ(WriteAttributes(node, std::nullopt, /*stable*/ false), expected + " >");
}

TEST(TEphemeralNodeFactoryTest, ParentLink)
{
    auto factory = GetEphemeralNodeFactory(false);
    auto child = factory->CreateString();
    EXPECT_FALSE(child->GetParent());

    // Created outside the block so that it outlives the first parent and can adopt the child
    // afterwards.
    auto other = factory->CreateList();
    {
        auto parent = factory->CreateMap();
        ASSERT_TRUE(parent->AddChild("x", child));
        EXPECT_EQ(child->GetParent().Get(), static_cast<ICompositeNode*>(parent.Get()));
        // The child still has a living parent, so a second adoption trips the check. The pattern
        // is a regular expression, hence the escaped bars and parentheses. The attempt happens in
        // a child process and leaves this one's tree unchanged.
        EXPECT_DEATH(other->AddChild(child), "!parent \\|\\| Parent_.IsExpired\\(\\)");
    }
    // The parent died; its child may be adopted at once.
    EXPECT_FALSE(child->GetParent());
    // Leaving the block released the map, while this test's own reference kept the child alive.
    // The expired parent link is what lets the check pass now.
    other->AddChild(child);
    EXPECT_EQ(child->GetParent().Get(), static_cast<ICompositeNode*>(other.Get()));
    EXPECT_EQ(child->GetPath(), "/0");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
