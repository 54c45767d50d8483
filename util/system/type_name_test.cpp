/*
 * Checks the readable names of plain, polymorphic and library types, and that text which cannot be
 * demangled comes back unchanged.
 */
#include <util/generic/string.h>
#include <util/system/type_name.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace NTypeNameTest {
struct TBase
{
    // Makes the type polymorphic; without it, typeid on a TBase reference would name TBase instead
    // of the object's real type.
    virtual ~TBase() = default;
};

struct TDerived : TBase
{
};
}

TEST(TypeName, Basic)
{
    EXPECT_EQ(TypeName<int>(), "int");
    EXPECT_EQ(TypeName<unsigned long>(), "unsigned long");
    const NTypeNameTest::TDerived d;
    const NTypeNameTest::TBase& b = d;
    EXPECT_EQ(TypeName(b), "NTypeNameTest::TDerived");
    EXPECT_EQ(TypeName(typeid(TString)), "TBasicString<char, std::char_traits<char> >");
}

TEST(TypeName, NoVersionedNamespace)
{
    const TString name = TypeName<std::map<std::string, std::string>>();
    EXPECT_EQ(name.find("__cxx11"), TString::npos) << name;
    EXPECT_EQ(name.find("__k1"), TString::npos) << name;
    EXPECT_TRUE(name.StartsWith("std::map<std::basic_string<char")) << name;
}

TEST(CppDemangle, Values)
{
    EXPECT_EQ(CppDemangle("_Z3fooi"), "foo(int)");
    EXPECT_EQ(CppDemangle("not a mangled name"), "not a mangled name");
    NPrivate::TCppDemangler d;
    const char* plain = "plain";
    // Compares addresses, not text: a refused name comes back as the very pointer passed in.
    EXPECT_EQ(d.Demangle(plain), plain);
}
