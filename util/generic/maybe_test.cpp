/*
 * Exercises TMaybe through gtest: reading an empty value, assigning and clearing, comparing, and
 * moving a value out. TCounted keeps a static count of live objects, so the lifetime test can see
 * when TMaybe constructs and destroys what it holds. That test needs the count to be 0 at its
 * start and checks that it returns to 0.
 */
#include <util/generic/kexception.h>
#include <util/generic/maybe.h>
#include <util/generic/string.h>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

namespace {
struct TCounted
{
    static inline int Alive = 0;

    explicit TCounted(int v)
        : V(v)
    {
        ++Alive;
    }

    TCounted(const TCounted& o)
        : V(o.V)
    {
        // Declaring the copy constructor suppresses an implicit move constructor, so moves land
        // here and are counted as well.
        ++Alive;
    }

    // Assignment creates no object, so Alive stays as it is.
    TCounted& operator=(const TCounted&) = default;

    ~TCounted()
    {
        --Alive;
    }

    int V;
};
}

TEST(TMaybe, EmptyAccessThrowsWithTypeName)
{
    TMaybe<TString> m;
    EXPECT_TRUE(m.Empty());
    EXPECT_FALSE(m);
    EXPECT_EQ(m.Get(), nullptr);
    try {
        (void)*m;
        FAIL();
    } catch (const kexception& e) {
        EXPECT_THAT(e.what(), ::testing::MatchesRegex("util/generic/maybe\\.cpp:[0-9]+: TMaybe is empty, value type: TBasicString<char.*>"));
    }
}

TEST(TMaybeDeathTest, FailPolicyIsFatal)
{
    TMaybeFail<int> m;
    // The statement runs in a child process, whose error output must match the pattern.
    EXPECT_DEATH((void)*m, "FAIL \\(.*\\): TMaybe is empty, value type: int\n  util/generic/maybe\\.cpp:[0-9]+\n  OnEmpty\\(\\) failed");
}

TEST(TMaybe, AssignClearGetOrElse)
{
    TMaybe<int> m;
    m = 5;
    EXPECT_TRUE(m.Defined());
    EXPECT_EQ(*m, 5);
    EXPECT_EQ(m.GetOrElse(7), 5);
    m.Clear();
    EXPECT_TRUE(m.Empty());
    EXPECT_EQ(m.GetOrElse(7), 7);
    m = Nothing();
    EXPECT_EQ(m, Nothing());

    TMaybe<int> n = 3;
    EXPECT_TRUE(n == 3);
    EXPECT_FALSE(n == 4);
    EXPECT_TRUE(TMaybe<int>() < n);
}

TEST(TMaybe, LifetimeOfHeldValue)
{
    ASSERT_EQ(TCounted::Alive, 0);
    {
        TMaybe<TCounted> m(TInPlace{}, 1);
        EXPECT_EQ(TCounted::Alive, 1);
        m.ConstructInPlace(2); // destroys the old value first
        EXPECT_EQ(TCounted::Alive, 1);
        EXPECT_EQ(m->V, 2);
        TMaybe<TCounted> copy = m;
        EXPECT_EQ(TCounted::Alive, 2);
        copy.Clear();
        EXPECT_EQ(TCounted::Alive, 1);
        // copy was cleared above, so this assignment has to construct a value, not assign over
        // one.
        copy = m;
        EXPECT_EQ(copy->V, 2);
        TMaybe<TCounted> empty;
        copy = empty;
        EXPECT_TRUE(copy.Empty());
    }
    EXPECT_EQ(TCounted::Alive, 0);
}

TEST(TMaybe, MoveOutOfRvalue)
{
    TMaybe<TString> m = TString("value");
    TString s = *std::move(m);
    EXPECT_EQ(s, "value");
    EXPECT_EQ(MakeMaybe(3).GetRef(), 3);
}
