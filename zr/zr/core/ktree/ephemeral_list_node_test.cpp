/*
 * Exercises the in-memory list node through its public interface, with one-letter string nodes as
 * children so that a whole list reads as a short string. MakeList builds a list from such a
 * string, and Dump turns it back while checking positions and parent links. The tests therefore
 * compare strings after each change and get the consistency checks along with it.
 */
#include <zr/zr/core/ktree/ephemeral_node_factory.h>

#include <zr/zr/core/misc/error.h>

#include <gtest/gtest.h>

namespace NZR::NKTree {
namespace {

////////////////////////////////////////////////////////////////////////////////

IStringNodePtr MakeString(TStringBuf value)
{
    // The factory that does not hide attributes is used throughout.
    auto node = GetEphemeralNodeFactory(false)->CreateString();
    node->SetValue(TString(value));
    return node;
}

// The children's values in order, after checking that indices and parent links agree.
TString Dump(const IListNodePtr& list)
{
    TString result;
    auto children = list->GetChildren();
    EXPECT_EQ(std::ssize(children), list->GetChildCount());
    for (int index = 0; index < std::ssize(children); ++index) {
        const auto& child = children[index];
        EXPECT_EQ(list->FindChild(index), child);
        EXPECT_EQ(list->FindChildIndex(child), index);
        // The parent is held as a composite node, so the list pointer is converted to that type
        // before the addresses are compared.
        EXPECT_EQ(child->GetParent().Get(), static_cast<ICompositeNode*>(list.Get()));
        result += child->AsString()->GetValue();
    }
    return result;
}

IListNodePtr MakeList(TStringBuf values)
{
    auto list = GetEphemeralNodeFactory(false)->CreateList();
    // Each character becomes its own child: "ab" gives two nodes, and an empty string gives an
    // empty list.
    for (char value : values) {
        list->AddChild(MakeString(TStringBuf(&value, 1)));
    }
    return list;
}

TEST(TEphemeralListNodeTest, AddChildPositions)
{
    struct TCase
    {
        int BeforeIndex;
        TString Expected;
    };
    // Index 2 equals the size of "ab" and appends, as does any negative index; 0 and 1 insert
    // before a and b.
    std::vector<TCase> cases{
        {0, "cab"},
        {1, "acb"},
        {2, "abc"},
        {-1, "abc"},
        {-5, "abc"},
    };
    for (const auto& testCase : cases) {
        auto list = MakeList("ab");
        list->AddChild(MakeString("c"), testCase.BeforeIndex);
        EXPECT_EQ(Dump(list), testCase.Expected) << testCase.BeforeIndex;
    }

    auto list = MakeList("ab");
    // Death checks run the statement in a child process, so the list here stays "ab" for the next
    // ones.
    EXPECT_DEATH(list->AddChild(MakeString("c"), 3), "beforeIndex <= std::ssize\\(IndexToChild_\\)");
    auto a = list->GetChildOrThrow(0);
    // A node already in the list is refused both when appending and when inserting, each by its
    // own check.
    EXPECT_DEATH(list->AddChild(a), "ChildToIndex_.emplace\\(child, static_cast<int>\\(IndexToChild_.size\\(\\)\\)\\).second");
    EXPECT_DEATH(list->AddChild(a, 0), "ChildToIndex_.emplace\\(child, beforeIndex\\).second");
    EXPECT_DEATH(list->AddChild(nullptr), "ZR_ASSERT.*child");
}

TEST(TEphemeralListNodeTest, RemoveChild)
{
    struct TCase
    {
        int Index;
        bool Removed;
        TString Expected;
    };
    // The last two indices lie just outside "abc"; removal then reports false and leaves the list
    // alone.
    std::vector<TCase> cases{
        {0, true, "bc"},
        {1, true, "ac"},
        {2, true, "ab"},
        {3, false, "abc"},
        {-1, false, "abc"},
    };
    for (const auto& testCase : cases) {
        auto list = MakeList("abc");
        // Null for the two outside indices, so it is used below only when a removal took place.
        auto child = list->FindChild(testCase.Index);
        EXPECT_EQ(list->RemoveChild(testCase.Index), testCase.Removed);
        EXPECT_EQ(Dump(list), testCase.Expected) << testCase.Index;
        if (testCase.Removed) {
            EXPECT_FALSE(child->GetParent());
            EXPECT_FALSE(list->FindChildIndex(child));
            // The removed node may go to another list.
            auto other = MakeList("");
            other->AddChild(child);
            EXPECT_EQ(child->GetPath(), "/0");
        }
    }

    // By node: a node of another list is refused and neither list changes.
    auto list = MakeList("abc");
    auto other = MakeList("xy");
    auto x = other->GetChildOrThrow(0);
    try {
        list->RemoveChild(x);
        // Reached only if the call did not throw.
        ADD_FAILURE();
    } catch (const TErrorException& ex) {
        EXPECT_EQ(ex.Error().GetMessage(), "Node is not a child");
    }
    EXPECT_EQ(Dump(list), "abc");
    EXPECT_EQ(Dump(other), "xy");

    auto b = list->GetChildOrThrow(1);
    list->RemoveChild(b);
    EXPECT_EQ(Dump(list), "ac");
    EXPECT_FALSE(b->GetParent());
}

TEST(TEphemeralListNodeTest, ReplaceClearAndSnapshots)
{
    auto list = MakeList("abc");
    // Holds its own references, so a and b stay alive after they leave the list.
    auto snapshot = list->GetChildren();
    auto a = snapshot[0];
    auto b = snapshot[1];

    // Replacing a node with itself must not detach it; Dump would see a missing parent link.
    list->ReplaceChild(a, a);
    EXPECT_EQ(Dump(list), "abc");

    list->ReplaceChild(b, MakeString("d"));
    EXPECT_EQ(Dump(list), "adc");
    EXPECT_FALSE(b->GetParent());
    EXPECT_FALSE(list->FindChildIndex(b));

    // b has already been replaced by d, so it is no longer found as the old child.
    EXPECT_DEATH(list->ReplaceChild(b, MakeString("e")), "it != ChildToIndex_.end\\(\\)");
    // The node at 2 is c, which is already a child and cannot take a second position.
    EXPECT_DEATH(list->ReplaceChild(a, list->GetChildOrThrow(2)), "ChildToIndex_.emplace\\(newChild, index\\).second");

    // Earlier snapshots are unaffected by later changes.
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(snapshot[1], b);

    list->Clear();
    EXPECT_EQ(list->GetChildCount(), 0);
    EXPECT_EQ(Dump(list), "");
    EXPECT_FALSE(a->GetParent());
    list->Clear();
    EXPECT_EQ(list->GetChildCount(), 0);
}

// Runs the same edits on a list and on a plain string, then compares the two. Of the 60 inserted
// nodes 8 are removed again, at steps 6, 13 and so on up to 55, which leaves 52.
TEST(TEphemeralListNodeTest, ManyInsertionsKeepIndices)
{
    auto list = MakeList("");
    std::string expected;
    // Alternate between front, middle and back insertions and removals.
    for (int step = 0; step < 60; ++step) {
        char value = 'A' + step % 26;
        int count = list->GetChildCount();
        // Steps 0, 1 and 2 insert A at 0, B at 1 / 2 = 0 and C at 2, giving "BAC".
        int position = step % 3 == 0 ? 0 : (step % 3 == 1 ? count / 2 : count);
        list->AddChild(MakeString(TStringBuf(&value, 1)), position);
        expected.insert(expected.begin() + position, value);
        if (step % 7 == 6) {
            // The count is from before the insertion, so a third of it is always a valid index: at
            // step 6 it is 6, and index 2 goes.
            int removed = count / 3;
            ASSERT_TRUE(list->RemoveChild(removed));
            expected.erase(expected.begin() + removed);
        }
    }
    EXPECT_EQ(Dump(list), TString(expected));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
