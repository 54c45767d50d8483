/*
 * Checks the factory through a small shape hierarchy: lookup by key, rejected registrations and
 * use from several threads. Registrations outlive the test that makes them, so the one test that
 * adds keys does so in a fresh process.
 */
#include "object_factory.h"

#include <util/generic/string.h>
#include <util/string/cast.h>
#include <util/system/testing/fresh_process.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {
struct IShape
{
    virtual ~IShape() = default;
    virtual TString Name() const = 0;
};

struct TCircle : IShape
{
    TString Name() const override
    {
        return "circle";
    }
};

struct TSquare : IShape
{
    TString Name() const override
    {
        return "square";
    }
};

using TFactory = NObjectFactory::TParametrizedObjectFactory<IShape, TString>;
// Runs during static initialization, so the tests find "circle" without registering it.
TFactory::TRegistrator<TCircle> CircleRegistrar("circle");
}

TEST(TParametrizedObjectFactory, RegistrationAndLookup)
{
    EXPECT_TRUE(TFactory::Has("circle"));
    EXPECT_FALSE(TFactory::Has("Circle"));
    EXPECT_EQ(TFactory::MakeHolder("circle")->Name(), "circle");
    EXPECT_EQ(TFactory::Construct("triangle"), nullptr);
    EXPECT_EQ(TFactory::Instance()->GetCreator("triangle"), nullptr);

    EXPECT_THROW(TFactory::Instance()->Register<TSquare>("circle"), kexception);
    EXPECT_EQ(TFactory::MakeHolder("circle")->Name(), "circle");
    // The null check comes before the insertion, so the key "null" stays unregistered.
    EXPECT_THROW(TFactory::Instance()->Register<TSquare>("null", nullptr), kexception);
}

TEST(TParametrizedObjectFactory, ConcurrentUse)
{
    // In a fresh process: the keys stay registered for the life of the process.
    EXPECT_IN_FRESH_PROCESS({
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The index is captured by value because the loop goes on changing it; each thread
            // thus registers a key of its own and no call throws.
            threads.emplace_back([t] {
                TFactory::Instance()->Register<TSquare>("square" + ToString(t));
                for (int i = 0; i < 1000; ++i) {
                    EXPECT_EQ(TFactory::MakeHolder("circle")->Name(), "circle");
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        for (int t = 0; t < 4; ++t) {
            EXPECT_EQ(TFactory::MakeHolder("square" + ToString(t))->Name(), "square");
        }
    });
}
