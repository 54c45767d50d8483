#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/actions/callback_via.h>

#include <gtest/gtest.h>

#include <memory>

namespace NZR {
namespace {

////////////////////////////////////////////////////////////////////////////////

class TCounter
    : public TRefCounted
{
public:
    void Add(int delta)
    {
        Value += delta;
    }

    int Sum(int a, int b) const
    {
        return Value + a + b;
    }

    int Value = 0;
};

TEST(TCallbackTest, BindFunctorsMethodsAndArguments)
{
    TCallback<int(int)> plusOne = Bind([] (int base, int x) { return base + x; }, 1);
    EXPECT_EQ(plusOne(41), 42);

    auto counter = New<TCounter>();
    TCallback<void(int)> add = Bind(&TCounter::Add, counter);
    add(5);
    add.Run(2);
    EXPECT_EQ(counter->Value, 7);

    TCallback<int()> sum = Bind(&TCounter::Sum, counter, 10, 20);
    EXPECT_EQ(sum(), 37);

    // Copies share the bound state.
    auto copy = add;
    EXPECT_TRUE(copy == add);
    EXPECT_FALSE(TCallback<void()>());
}

TEST(TCallbackTest, WeakReceiverIsSilentOnceGone)
{
    auto counter = New<TCounter>();
    TCallback<void(int)> add = Bind(&TCounter::Add, MakeWeak(counter));
    add(3);
    EXPECT_EQ(counter->Value, 3);
    TWeakPtr<TCounter> weak = counter;
    counter.Reset();
    EXPECT_FALSE(weak.Lock());
    add(3);  // no-op, no crash
}

TEST(TCallbackTest, PassedMovesOnce)
{
    TCallback<int()> take = Bind([] (std::unique_ptr<int> value) { return *value; }, Passed(std::make_unique<int>(9)));
    EXPECT_EQ(take(), 9);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(take(), "ZR_VERIFY");
}

TEST(TCallbackTest, ViaAndAsyncVia)
{
    int seen = 0;
    TCallback<void(int)> store = [&] (int value) { seen = value; };
    store.Via(GetSyncInvoker())(4);
    EXPECT_EQ(seen, 4);

    TCallback<int(int)> twice = [] (int value) { return value * 2; };
    auto future = twice.AsyncVia(GetFinalizerInvoker())(21);
    EXPECT_EQ(future.Get().ValueOrThrow(), 42);

    TCallback<int()> failing = [] () -> int { THROW_ERROR(EErrorCode::Timeout, "slow"); };
    auto failed = failing.AsyncVia(GetFinalizerInvoker())().Get();
    EXPECT_EQ(failed.GetCode(), EErrorCode::Timeout);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR
