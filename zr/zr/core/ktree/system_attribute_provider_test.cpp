/*
 * Checks the interned key registry first, then the provider helpers through a small fake provider.
 * The fake lists whatever descriptors a test puts in its public vector and serves a value for key
 * 5 alone, so each expectation follows from the data set just above it. Fatal checks run as death
 * tests, whose expected text is taken from the failing condition.
 */
#include <zr/zr/core/ktree/interned_attributes.h>
#include <zr/zr/core/ktree/system_attribute_provider.h>

#include <library/cpp/zr/kson_string/convert.h>

#include <gtest/gtest.h>

namespace NZR::NKTree {
namespace {

////////////////////////////////////////////////////////////////////////////////

TEST(TInternedAttributesTest, LookupAndUnintern)
{
    EXPECT_EQ(TInternedAttributeKey::Lookup("count"), CountInternedAttribute);
    EXPECT_EQ(static_cast<uint64_t>(CountInternedAttribute), 1u);
    // Lookup is case-sensitive and needs the whole name; an unknown name gives the invalid key,
    // not an error.
    for (TStringBuf name : {"Count", "", "counts", "no_such_attribute"}) {
        EXPECT_EQ(TInternedAttributeKey::Lookup(name), InvalidInternedAttribute) << name;
    }
    EXPECT_EQ(CountInternedAttribute.Unintern(), "count");
}

TEST(TInternedAttributesDeathTest, DuplicateRegistration)
{
    // Each call breaks one rule: first the name is taken while index 1000 is new, then the name is
    // new while index 1 is taken. Death tests run in a child process, so these registrations leave
    // the parent's tables unchanged.
    EXPECT_DEATH(InternAttribute("count", TInternedAttributeKey(1000)), "AttributeNameToIndex_");
    EXPECT_DEATH(InternAttribute("another_count", CountInternedAttribute), "AttributeIndexToName_");
    EXPECT_DEATH(TInternedAttributeKey(1001).Unintern(), "it != map.end()");
}

////////////////////////////////////////////////////////////////////////////////

class TTestProvider
    : public ISystemAttributeProvider
{
public:
    std::vector<TAttributeDescriptor> Descriptors;

    void ListSystemAttributes(std::vector<TAttributeDescriptor>* descriptors) override
    {
        // Holds only for vectors that come through ReserveAndListSystemAttributes.
        EXPECT_GE(descriptors->capacity(), 64u);
        descriptors->insert(descriptors->end(), Descriptors.begin(), Descriptors.end());
    }

    using ISystemAttributeProvider::ListSystemAttributes;

    // Without the using-declaration above, the override would hide the base overload that fills a
    // map, and calls through TTestProvider could not find it.
    const THashSet<TInternedAttributeKey>& GetBuiltinAttributeKeys() override
    {
        return Keys_;
    }

    bool GetBuiltinAttribute(TInternedAttributeKey key, NKson::IKsonConsumer* consumer) override
    {
        if (key == TInternedAttributeKey(5)) {
            consumer->OnInt64Scalar(3);
            return true;
        }
        // Written but refused: must be dropped.
        consumer->OnStringScalar("partial");
        return false;
    }

    TFuture<NKson::TKsonString> GetBuiltinAttributeAsync(TInternedAttributeKey /*key*/) override
    {
        return {};
    }

    bool SetBuiltinAttribute(TInternedAttributeKey /*key*/, const NKson::TKsonString& /*value*/) override
    {
        return false;
    }

    bool RemoveBuiltinAttribute(TInternedAttributeKey /*key*/) override
    {
        return false;
    }

    EPermission GetCustomAttributeModifyPermission() override
    {
        return EPermission::Write;
    }

private:
    // Stays empty; the helpers under test do not read it.
    THashSet<TInternedAttributeKey> Keys_;
};

TEST(TSystemAttributeProviderTest, Descriptors)
{
    TTestProvider provider;
    provider.Descriptors = {
        {.InternedKey = TInternedAttributeKey(5)},
        {.InternedKey = TInternedAttributeKey(7), .Custom = true},
    };

    // Starts with key 9 to show that listing appends: 5 lands after it, and custom 7 is filtered
    // out.
    std::vector<ISystemAttributeProvider::TAttributeDescriptor> builtins{{.InternedKey = TInternedAttributeKey(9)}};
    provider.ListBuiltinAttributes(&builtins);
    ASSERT_EQ(builtins.size(), 2u);
    EXPECT_EQ(builtins[0].InternedKey, TInternedAttributeKey(9));
    EXPECT_EQ(builtins[1].InternedKey, TInternedAttributeKey(5));

    EXPECT_TRUE(provider.FindBuiltinAttributeDescriptor(TInternedAttributeKey(5)));
    // Key 7 is listed but custom, key 8 is not listed; both give nullopt.
    EXPECT_FALSE(provider.FindBuiltinAttributeDescriptor(TInternedAttributeKey(7)));
    EXPECT_FALSE(provider.FindBuiltinAttributeDescriptor(TInternedAttributeKey(8)));

    std::map<TInternedAttributeKey, ISystemAttributeProvider::TAttributeDescriptor> all;
    provider.ListSystemAttributes(&all);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_TRUE(all.at(TInternedAttributeKey(7)).Custom);

    // The list is now 5, 7, 5, so the third emplace fails.
    provider.Descriptors.push_back({.InternedKey = TInternedAttributeKey(5)});
    std::map<TInternedAttributeKey, ISystemAttributeProvider::TAttributeDescriptor> duplicated;
    EXPECT_DEATH(provider.ListSystemAttributes(&duplicated), "descriptors->emplace");
}

TEST(TSystemAttributeProviderTest, FindBuiltinAttribute)
{
    TTestProvider provider;
    auto value = provider.FindBuiltinAttribute(TInternedAttributeKey(5));
    ASSERT_TRUE(value);
    EXPECT_EQ(value.GetType(), NKson::EKsonType::Node);
    EXPECT_EQ(value.AsStringBuf(), NKson::ConvertToKsonString(int64_t(3)).AsStringBuf());
    // For key 6 the provider writes "partial" and returns false, so a null result proves the bytes
    // were discarded.
    EXPECT_FALSE(provider.FindBuiltinAttribute(TInternedAttributeKey(6)));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NKTree
