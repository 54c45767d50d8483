/*
 * Exercises the in-memory map node through its public interface: adding, finding, removing,
 * replacing and clearing children, and the checks that stop misuse. ExpectConsistent compares the
 * lookups by key, the lookups by node and the parent links, and is called after changes that
 * should leave them in step. Several tests then move a detached node to another container, which
 * works only if its old parent link is gone.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace NZR::NKTree {
namespace {

////////////////////////////////////////////////////////////////////////////////

IStringNodePtr MakeString(TStringBuf value)
{
    auto node = GetEphemeralNodeFactory(false)->CreateString();
    node->SetValue(TString(value));
    return node;
}

// Both sides are compared as composite node pointers, the type in which a parent is held.
bool HasParent(const INodePtr& node, const IMapNodePtr& map)
{
    return node->GetParent().Get() == static_cast<ICompositeNode*>(map.Get());
}

// Checks that both directions of the map agree with each other and with the children's
// parent links.
void ExpectConsistent(const IMapNodePtr& map)
{
    auto children = map->GetChildren();
    auto keys = map->GetKeys();
    // A failed ASSERT leaves this helper but not the calling test; it keeps the loop from indexing
    // past the end of keys.
    ASSERT_EQ(std::ssize(children), map->GetChildCount());
    ASSERT_EQ(keys.size(), children.size());
    for (size_t index = 0; index < children.size(); ++index) {
        const auto& [key, child] = children[index];
        // Relies on both snapshots being taken from an unchanged map, since the order is hash
        // order.
        EXPECT_EQ(keys[index], key);
        EXPECT_EQ(map->FindChild(key), child);
        EXPECT_EQ(map->FindChildKey(child), key);
        EXPECT_TRUE(HasParent(child, map)) << key;
    }
}

TEST(TEphemeralMapNodeTest, AddFindRemove)
{
    auto map = GetEphemeralNodeFactory(false)->CreateMap();
    auto p = MakeString("p");
    auto q = MakeString("q");
    auto empty = MakeString("empty");

    EXPECT_TRUE(map->AddChild("a", p));
    // The key is taken: p stays under it and q gains no parent.
    EXPECT_FALSE(map->AddChild("a", q));
    EXPECT_EQ(map->FindChild("a"), p);
    EXPECT_FALSE(q->GetParent());

    // The empty string is an ordinary key.
    EXPECT_TRUE(map->AddChild("", empty));
    EXPECT_EQ(map->FindChild(""), empty);
    EXPECT_EQ(map->GetChildCount(), 2);
    ExpectConsistent(map);

    EXPECT_FALSE(map->FindChild("b"));
    EXPECT_FALSE(map->FindChildKey(q));
    EXPECT_FALSE(map->RemoveChild("b"));
    EXPECT_EQ(map->GetChildCount(), 2);

    EXPECT_TRUE(map->RemoveChild("a"));
    EXPECT_FALSE(p->GetParent());
    EXPECT_FALSE(map->FindChild("a"));
    EXPECT_FALSE(map->FindChildKey(p));
    ExpectConsistent(map);

    // A removed node may join another map; the key is free again.
    auto other = GetEphemeralNodeFactory(false)->CreateMap();
    EXPECT_TRUE(other->AddChild("x", p));
    EXPECT_TRUE(map->AddChild("a", q));
    ExpectConsistent(map);
    ExpectConsistent(other);

    // The conversion to INodePtr selects the overload that removes by node.
    map->RemoveChild(INodePtr(empty));
    EXPECT_FALSE(empty->GetParent());
    EXPECT_EQ(map->GetKeys(), std::vector<TString>{"a"});
    ExpectConsistent(map);
}

TEST(TEphemeralMapNodeTest, ReplaceChild)
{
    auto map = GetEphemeralNodeFactory(false)->CreateMap();
    std::vector<IStringNodePtr> nodes;
    // Six keys give the order comparison below something to detect; each node's value equals its
    // key.
    for (TStringBuf key : {"a", "b", "c", "d", "e", "f"}) {
        nodes.push_back(MakeString(key));
        map->AddChild(TString(key), nodes.back());
    }
    auto keysBefore = map->GetKeys();

    // The node under "c".
    auto p = nodes[2];
    map->ReplaceChild(p, p);
    EXPECT_TRUE(HasParent(p, map));
    EXPECT_EQ(map->FindChild("c"), p);

    auto q = MakeString("q");
    map->ReplaceChild(p, q);
    // Replacement must keep the key in place, so even the hash order is unchanged.
    EXPECT_EQ(map->GetKeys(), keysBefore);
    EXPECT_FALSE(p->GetParent());
    EXPECT_FALSE(map->FindChildKey(p));
    EXPECT_EQ(map->FindChild("c"), q);
    ExpectConsistent(map);

    // The old node is free to go elsewhere.
    auto list = GetEphemeralNodeFactory(false)->CreateList();
    list->AddChild(p);
    EXPECT_EQ(p->GetPath(), "/0");
}

TEST(TEphemeralMapNodeTest, ClearAndLifetime)
{
    auto map = GetEphemeralNodeFactory(false)->CreateMap();
    map->Clear();
    EXPECT_EQ(map->GetChildCount(), 0);

    std::vector<INodePtr> children;
    for (int index = 0; index < 10; ++index) {
        // All ten children have the same value, which is allowed because nodes are told apart by
        // identity.
        children.push_back(MakeString("x"));
        map->AddChild(TString(std::to_string(index)), children.back());
    }
    auto snapshot = map->GetChildren();
    map->Clear();
    EXPECT_EQ(map->GetChildCount(), 0);
    EXPECT_TRUE(map->GetKeys().empty());
    // The snapshot is a copy with its own references, so clearing the map does not shrink it.
    EXPECT_EQ(snapshot.size(), 10u);
    for (const auto& child : children) {
        EXPECT_FALSE(child->GetParent());
    }

    // Children that outlive their map have no parent and can be adopted directly.
    auto survivor = MakeString("s");
    map->AddChild("s", survivor);
    // Drops the last reference to the map. Nothing clears the child's link explicitly; the weak
    // pointer to the parent simply expires.
    map.Reset();
    EXPECT_FALSE(survivor->GetParent());
    auto other = GetEphemeralNodeFactory(false)->CreateMap();
    EXPECT_TRUE(other->AddChild("t", survivor));
    EXPECT_EQ(survivor->GetPath(), "/t");
}

TEST(TEphemeralMapNodeTest, Invariants)
{
    auto map = GetEphemeralNodeFactory(false)->CreateMap();
    auto p = MakeString("p");
    map->AddChild("a", p);
    auto stranger = MakeString("s");

    // Key "b" is free, so the refusal comes from the reverse index, where p is already recorded
    // under "a".
    EXPECT_DEATH(map->AddChild("b", p), "ChildToKey_.emplace\\(child, key\\).second");
    EXPECT_DEATH(map->AddChild("b", nullptr), "ZR_ASSERT.*child");
    // The stranger was never added, so removing or replacing it finds no entry in the reverse
    // index.
    EXPECT_DEATH(map->RemoveChild(INodePtr(stranger)), "it != ChildToKey_.end\\(\\)");
    EXPECT_DEATH(map->ReplaceChild(stranger, MakeString("q")), "it != ChildToKey_.end\\(\\)");
    EXPECT_DEATH(map->ReplaceChild(p, nullptr), "newChild");
    EXPECT_DEATH(map->FindChildKey(nullptr), "ZR_ASSERT.*child");
    // A node still held by another live map cannot be added.
    auto other = GetEphemeralNodeFactory(false)->CreateMap();
    // Both indices of the other map accept p; it is SetParent that fails, because the first map is
    // still alive.
    EXPECT_DEATH(other->AddChild("a", p), "Parent_.IsExpired");
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
