#include "registry.h"

#include <gtest/gtest.h>

#include <util/generic/kexception.h>

#include <algorithm>

namespace {
using NZivozer::IWrapper;
using NZivozer::TRegistry;

class TFakeWrapper : public IWrapper
{
public:
    explicit TFakeWrapper(TString zivozerName, bool fails = false)
        : ZivozerName(std::move(zivozerName))
        , Fails(fails)
    {
    }

    TString ImplClassPath() const override
    {
        return "fake.module:Impl";
    }
    TString GetZivozerName() override
    {
        ++NameCalls;
        if (Fails) {
            kthrow kexception() << "cannot import fake.module";
        }
        return ZivozerName;
    }
    TMaybe<TString> Execute(const TString&) override
    {
        return {};
    }
    TMaybe<TString> GetInitDescription(const TString&) override
    {
        return {};
    }

    TString ZivozerName;
    bool Fails;
    int NameCalls = 0;
};

TVector<TString> Sorted(TVector<TString> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TVector<TString> Impls(TRegistry& registry, TStringBuf zivozerName)
{
    TVector<TString> result;
    for (TStringBuf impl : registry.FindImpl(zivozerName)) {
        result.emplace_back(impl);
    }
    return Sorted(result);
}
}

TEST(ZivozerRegistry, FindsWrappersByImplementationName)
{
    TRegistry registry;
    TFakeWrapper remote("RemoteExec");
    registry.Store("RemoteExec", &remote);
    EXPECT_EQ(registry.Find("RemoteExec"), &remote);
    EXPECT_EQ(registry.Find("Remote"), nullptr);
    EXPECT_EQ(registry.Find(""), nullptr);
}

TEST(ZivozerRegistry, IndexIsEmptyUntilInitialize)
{
    TRegistry registry;
    TFakeWrapper remote("RemoteExec");
    registry.Store("RemoteExec", &remote);
    EXPECT_TRUE(registry.ListZivozerNames().empty());
    EXPECT_EQ(remote.NameCalls, 0);

    // Asking for a name inserts an empty entry that lists the name until the next Initialize.
    EXPECT_TRUE(registry.FindImpl("X").empty());
    EXPECT_EQ(registry.ListZivozerNames(), TVector<TString>{"X"});
    EXPECT_TRUE(registry.FindImpl("RemoteExec").empty());
    EXPECT_EQ(Sorted(registry.ListZivozerNames()), (TVector<TString>{"RemoteExec", "X"}));
    registry.Initialize();
    EXPECT_EQ(registry.ListZivozerNames(), TVector<TString>{"RemoteExec"});
}

TEST(ZivozerRegistry, InitializeIndexesEveryImplementationOfAZivozer)
{
    TRegistry registry;
    TFakeWrapper remote("RemoteExec");
    TFakeWrapper check("Zivozer");
    TFakeWrapper otherCheck("Zivozer");
    registry.Store("RemoteExec", &remote);
    registry.Store("OstraneCheckOperationRelease", &check);
    registry.Store("OtherCheck", &otherCheck);

    for (int round = 0; round < 2; ++round) {
        registry.Initialize();
        EXPECT_EQ(Sorted(registry.ListZivozerNames()), (TVector<TString>{"RemoteExec", "Zivozer"}));
        EXPECT_EQ(Impls(registry, "Zivozer"), (TVector<TString>{"OstraneCheckOperationRelease", "OtherCheck"}));
        EXPECT_EQ(Impls(registry, "RemoteExec"), TVector<TString>{"RemoteExec"});
    }
}

TEST(ZivozerRegistry, InitializeGoesOnPastAWrapperThatCannotNameItsZivozer)
{
    TRegistry registry;
    TFakeWrapper broken("Broken", /*fails*/ true);
    TFakeWrapper remote("RemoteExec");
    TFakeWrapper check("Zivozer");
    registry.Store("Broken", &broken);
    registry.Store("RemoteExec", &remote);
    registry.Store("OstraneCheckOperationRelease", &check);

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(registry.Initialize());
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(broken.NameCalls, 1);
    EXPECT_EQ(Sorted(registry.ListZivozerNames()), (TVector<TString>{"RemoteExec", "Zivozer"}));
    EXPECT_NE(err.find("Zivozer implementation 'Broken' is left out of the registry"), std::string::npos) << err;
    EXPECT_NE(err.find("cannot import fake.module"), std::string::npos) << err;
}

TEST(ZivozerRegistryDeathTest, StoringANameTwiceIsFatal)
{
    EXPECT_DEATH(
        {
            TRegistry registry;
            TFakeWrapper first("RemoteExec");
            TFakeWrapper second("RemoteExec");
            registry.Store("RemoteExec", &first);
            registry.Store("RemoteExec", &second);
        },
        "Implementation with name 'RemoteExec' is already registered");
}

TEST(ZivozerRegistry, RegHelperStoresIntoTheProcessRegistry)
{
    static TFakeWrapper wrapper("HelperZivozer");
    static NZivozer::TRegHelper helper("RegistryTestHelper", &wrapper);
    EXPECT_EQ(NZivozer::Registry()->Find("RegistryTestHelper"), &wrapper);
    EXPECT_EQ(NZivozer::Registry(), NZivozer::Registry());
}
