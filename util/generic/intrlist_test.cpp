/*
 * Checks the order, unlinking and ownership rules of the intrusive lists, then the FIFO order of
 * TFastQueue and the block reuse of TFixedSizeAllocator. List contents are compared as vectors of
 * node values, and deletions are counted through a reference to a counter in the test.
 */
#include "fastqueue.h"
#include "intrlist.h"

#include <util/generic/refcount.h>
#include <util/memory/smallobj.h>

#include <gtest/gtest.h>

#include <vector>

namespace {
struct TNode : public TIntrusiveListItem<TNode>
{
    explicit TNode(int v)
        : Value(v)
    {
    }

    int Value;
};

std::vector<int> Values(const TIntrusiveList<TNode>& list)
{
    std::vector<int> v;
    for (const TNode& n : list) {
        v.push_back(n.Value);
    }
    return v;
}

// The counter is held by reference so that it can still be read after the element is gone; it must
// outlive the element.
struct TCounted : public TIntrusiveListItem<TCounted>
{
    explicit TCounted(int& deleted)
        : Deleted(deleted)
    {
    }

    ~TCounted()
    {
        ++Deleted;
    }

    int& Deleted;
};
}

TEST(IntrusiveListTest, LinkAndUnlink)
{
    TNode a(1), b(2), c(3);
    EXPECT_TRUE(a.Empty());

    TIntrusiveList<TNode> list;
    EXPECT_TRUE(list.Empty());
    // a and b go to the back and c to the front, which gives 3, 1, 2.
    list.PushBack(&a);
    list.PushBack(&b);
    list.PushFront(&c);
    EXPECT_EQ(Values(list), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(list.Size(), 3u);
    EXPECT_EQ(list.Front()->Value, 3);
    EXPECT_EQ(list.Back()->Value, 2);

    // Linking into another list first unlinks.
    TIntrusiveList<TNode> other;
    // a moves over without an explicit Remove, so list drops from {3, 1, 2} to {3, 2}.
    other.PushBack(&a);
    EXPECT_EQ(Values(list), (std::vector<int>{3, 2}));
    EXPECT_EQ(Values(other), (std::vector<int>{1}));

    {
        TNode d(4);
        list.PushBack(&d);
        EXPECT_EQ(list.Size(), 3u);
    } // destroying an item unlinks it
    EXPECT_EQ(Values(list), (std::vector<int>{3, 2}));

    EXPECT_EQ(list.PopBack()->Value, 2);
    EXPECT_EQ(list.PopFront()->Value, 3);
    EXPECT_TRUE(list.Empty());
    EXPECT_TRUE(b.Empty());

    list.PushBack(&b);
    // Before the swap list is {2} and other is {1}.
    list.Swap(other);
    EXPECT_EQ(Values(list), (std::vector<int>{1}));
    EXPECT_EQ(Values(other), (std::vector<int>{2}));
    // b lives on the stack, so Clear must unlink it and not delete it.
    other.Clear();
    EXPECT_TRUE(b.Empty());
}

TEST(IntrusiveListTest, AutoDeleteAndSList)
{
    int deleted = 0;
    {
        TIntrusiveListWithAutoDelete<TCounted, TDelete> list;
        for (int i = 0; i < 5; ++i) {
            list.PushBack(new TCounted(deleted));
        }
        // A popped element belongs to the caller. This delete makes the count 1, and the list
        // deletes the other four at the end of the block, which makes 5.
        delete list.PopFront();
        EXPECT_EQ(deleted, 1);
    }
    EXPECT_EQ(deleted, 5);

    struct TSNode : public TIntrusiveSListItem<TSNode>
    {
        int Value = 0;
    };
    TSNode n[3];
    TIntrusiveSList<TSNode> slist;
    // Each push goes to the front, so pushing 0, 1, 2 leaves the chain 2, 1, 0.
    for (int i = 0; i < 3; ++i) {
        n[i].Value = i;
        slist.PushFront(&n[i]);
    }
    EXPECT_EQ(slist.Size(), 3u);
    EXPECT_EQ(slist.PopFront()->Value, 2);
    EXPECT_EQ(slist.Front()->Value, 1);
}

TEST(FastQueueTest, FifoWithReusedNodes)
{
    TFastQueue<int*> queue;
    EXPECT_TRUE(queue.Empty());
    int values[100];
    // The queue is drained in every round, so later rounds push into a queue that has already been
    // used and emptied.
    for (int round = 0; round < 3; ++round) {
        for (int& v : values) {
            queue.Push(&v);
        }
        EXPECT_EQ(queue.Size(), 100u);
        for (int& v : values) {
            // Comparing addresses, not the unset ints behind them, proves the order.
            ASSERT_EQ(queue.Pop(), &v);
        }
        EXPECT_TRUE(queue.Empty());
    }
    // Nodes still queued are freed with the queue.
    queue.Push(&values[0]);
}

TEST(FixedSizeAllocatorTest, ReusesReleasedBlocksLastInFirstOut)
{
    TFixedSizeAllocator alloc(32, TDefaultAllocator::Instance());
    void* a = alloc.Allocate();
    void* b = alloc.Allocate();
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    // a is released first and b last, so the next two allocations must return b and then a.
    alloc.Release(a);
    alloc.Release(b);
    EXPECT_EQ(alloc.Allocate(), b);
    EXPECT_EQ(alloc.Allocate(), a);

    // A pointer queue's block is an 8-byte header and a 24-byte node.
    struct TNodeLike : public TObjectFromPool<TNodeLike>
        , public TIntrusiveListItem<TNodeLike>
    {
        // With 8-byte pointers, the two list links and this field make up the 24 bytes of the
        // node.
        void* Value = nullptr;
    };
    EXPECT_EQ(sizeof(TObjectFromPool<TNodeLike>::THeader), 32u);
}
