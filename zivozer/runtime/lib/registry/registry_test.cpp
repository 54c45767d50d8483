/*
 * Checks the two tables behind TRegistry: the wrappers that Store files under an implementation
 * name, and the index that Initialize rebuilds by asking the wrappers for their zivozer names. A
 * fake wrapper stands in for Python and records when it is asked, so a test can tell which
 * wrappers a rebuild reached before an exception ended it. All tests but the last use a registry
 * of their own; the last one goes through the process-wide registry.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <util/generic/kexception.h>

#include <algorithm>
#include <utility>

namespace {
using NZivozer::IWrapper;
using NZivozer::TRegistry;

// A wrapper without Python: it answers with a fixed zivozer name, or throws while Fails is set.
// Tests read and change the public fields directly between calls to Initialize.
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
        // Counting and recording come before the throw, so a failing call is counted too and its
        // wrapper is the last entry in Asked.
        ++NameCalls;
        if (Asked) {
            Asked->push_back(this);
        }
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
    // When set, every GetZivozerName() call appends this wrapper, in call order.
    TVector<const TFakeWrapper*>* Asked = nullptr;
};

// The registry's hash maps promise no iteration order, so lists are sorted before they are
// compared. The argument is a copy, which leaves the caller's list in its own order.
TVector<TString> Sorted(TVector<TString> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// Copies the views into owned strings and sorts them. The registry is not const because FindImpl
// inserts an empty entry for an unknown name, so a mistyped name here would also show up in
// ListZivozerNames.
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
    // Lookup needs the whole name: a prefix of a registered one finds nothing.
    EXPECT_EQ(registry.Find("Remote"), nullptr);
    EXPECT_EQ(registry.Find(""), nullptr);
}

TEST(ZivozerRegistry, IndexIsEmptyUntilInitialize)
{
    TRegistry registry;
    TFakeWrapper remote("RemoteExec");
    registry.Store("RemoteExec", &remote);
    EXPECT_TRUE(registry.ListZivozerNames().empty());
    // Store must not ask for the zivozer name: with TPythonWrapper that would call into Python
    // during static initialisation.
    EXPECT_EQ(remote.NameCalls, 0);

    // Asking for a name inserts an empty entry that lists the name until the next Initialize.
    EXPECT_TRUE(registry.FindImpl("X").empty());
    EXPECT_EQ(registry.ListZivozerNames(), TVector<TString>{"X"});
    // The wrapper is stored but not yet indexed, so this lookup finds no implementation and adds a
    // second empty entry beside X.
    EXPECT_TRUE(registry.FindImpl("RemoteExec").empty());
    EXPECT_EQ(Sorted(registry.ListZivozerNames()), (TVector<TString>{"RemoteExec", "X"}));
    registry.Initialize();
    // Initialize clears the index first, so X is gone and RemoteExec now comes from its wrapper.
    // With a single entry no sorting is needed.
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

    // The second round shows that a rebuild replaces the index. Without the clear, Zivozer would
    // list four implementations after it instead of two.
    for (int round = 0; round < 2; ++round) {
        registry.Initialize();
        EXPECT_EQ(Sorted(registry.ListZivozerNames()), (TVector<TString>{"RemoteExec", "Zivozer"}));
        EXPECT_EQ(Impls(registry, "Zivozer"), (TVector<TString>{"OstraneCheckOperationRelease", "OtherCheck"}));
        EXPECT_EQ(Impls(registry, "RemoteExec"), TVector<TString>{"RemoteExec"});
    }
}

TEST(ZivozerRegistry, AWrapperThatCannotNameItsZivozerEndsInitialize)
{
    TRegistry registry;
    // The order in which Initialize visits the wrappers is unspecified, so the test records it and
    // derives the expected index from it.
    TVector<const TFakeWrapper*> asked;
    TFakeWrapper broken("Broken", /*fails*/ true);
    TFakeWrapper remote("RemoteExec");
    TFakeWrapper check("Zivozer");
    TFakeWrapper otherCheck("Zivozer");
    // Pairs each fake with its registered name, because the fake itself knows only its zivozer
    // name; the loop further down uses this to turn recorded pointers back into names.
    const std::pair<TStringBuf, TFakeWrapper*> wrappers[] = {
        {"Broken", &broken}, {"RemoteExec", &remote}, {"OstraneCheckOperationRelease", &check}, {"OtherCheck", &otherCheck}};
    for (const auto& [name, wrapper] : wrappers) {
        wrapper->Asked = &asked;
        registry.Store(name, wrapper);
    }
    // An entry of the previous index does not survive the failed rebuild.
    registry.FindImpl("Stale");

    TString failure;
    try {
        registry.Initialize();
    } catch (const kexception& e) {
        failure = e.what();
    }
    EXPECT_NE(failure.find("cannot import fake.module"), TString::npos) << failure;

    // The broken wrapper was the last one asked; exactly those asked before it are indexed.
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), &broken);
    EXPECT_EQ(broken.NameCalls, 1);
    TVector<TString> askedBefore;
    // Stops before the last entry, which is the broken wrapper. If that one was asked first, asked
    // has size 1, the loop does not run and the index must be empty.
    for (size_t i = 0; i + 1 < asked.size(); ++i) {
        for (const auto& [name, wrapper] : wrappers) {
            if (wrapper == asked[i]) {
                askedBefore.emplace_back(name);
            }
        }
    }
    // This is a copy of the names, so the FindImpl calls below do not disturb the iteration. It is
    // taken before any further lookup could insert an entry.
    const TVector<TString> names = registry.ListZivozerNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Stale"), 0);
    TVector<TString> indexed;
    for (const TString& zivozerName : names) {
        for (const TStringBuf impl : registry.FindImpl(zivozerName)) {
            indexed.emplace_back(impl);
        }
    }
    EXPECT_EQ(Sorted(indexed), Sorted(askedBefore));

    // Once the wrapper answers, the next Initialize indexes every implementation.
    broken.Fails = false;
    registry.Initialize();
    EXPECT_EQ(Sorted(registry.ListZivozerNames()), (TVector<TString>{"Broken", "RemoteExec", "Zivozer"}));
    EXPECT_EQ(Impls(registry, "Zivozer"), (TVector<TString>{"OstraneCheckOperationRelease", "OtherCheck"}));
}

TEST(ZivozerRegistryDeathTest, StoringANameTwiceIsFatal)
{
    // The block runs in a child process, so the fatal check ends that process and not the test
    // run. The two wrappers are different objects: the name alone decides what counts as a
    // duplicate.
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
    // Both objects are static because the process registry keeps the pointer after this test
    // returns. It also makes the registration happen once, even if the test is repeated in the
    // same process, where a second Store of the name would be fatal.
    static TFakeWrapper wrapper("HelperZivozer");
    static NZivozer::TRegHelper helper("RegistryTestHelper", &wrapper);
    EXPECT_EQ(NZivozer::Registry()->Find("RegistryTestHelper"), &wrapper);
    EXPECT_EQ(NZivozer::Registry(), NZivozer::Registry());
}
