/*
 * Checks the copy-on-write behaviour of TString and TStringBuilder through GoogleTest. Sharing is
 * observed from outside: RefCount() gives -1 for the null representation, 1 for a sole owner and
 * more for sharers, and equal data() pointers show a common buffer. Steps within a case depend on
 * order, since a mutation or a copy changes the count that later lines expect.
 */
#include <util/generic/string.h>
#include <util/generic/string_builder.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

TEST(TString, EmptyStringsShareTheNullRepresentation)
{
    TString a;
    // A zero length selects the null representation before the pointer is read, and the
    // one-pointer constructor counts a null as length 0. The move constructor swaps with a null
    // representation, which is what the moved-from string is left holding.
    TString b("", 0);
    TString c(nullptr, 0);
    TString d(static_cast<const char*>(nullptr));
    TString e("");
    TString moved("abc");
    TString target(std::move(moved));

    for (const TString* s : {&a, &b, &c, &d, &e, &moved}) {
        EXPECT_EQ(s->RefCount(), -1);
        EXPECT_EQ(s->capacity(), 0u);
        EXPECT_STREQ(s->c_str(), "");
        EXPECT_EQ(s->data(), a.data());
        EXPECT_FALSE(s->IsDetached());
    }
    EXPECT_EQ(target, "abc");
}

TEST(TString, FirstMutationOfEmptyAllocates)
{
    TString s;
    // The count of -1 is not 1, so MutRef() clones the static representation before writing. The
    // checks on fresh strings below confirm that the static one stayed empty.
    s.append('x');
    EXPECT_EQ(s.RefCount(), 1);
    EXPECT_EQ(s, "x");
    EXPECT_EQ(TString().RefCount(), -1);
    EXPECT_STREQ(TString().c_str(), "");
}

TEST(TString, CopyOnWrite)
{
    TString a("xyz");
    TString b = a;
    EXPECT_EQ(a.RefCount(), 2);
    EXPECT_EQ(a.data(), b.data());

    // The clone is swapped into b, and the temporary then drops the old reference, so a goes from
    // 2 back to 1.
    b.append('w');
    EXPECT_EQ(a, "xyz");
    EXPECT_EQ(b, "xyzw");
    EXPECT_EQ(a.RefCount(), 1);
    EXPECT_EQ(b.RefCount(), 1);
    EXPECT_TRUE(a.IsDetached());
}

TEST(TString, ReadersDoNotDetach)
{
    TString a("hello");
    const TString b = a;
    (void)b.c_str();
    (void)b.size();
    (void)(b == a);
    (void)b[0];
    EXPECT_EQ(a.RefCount(), 2);
}

TEST(TString, ClearOfSharedStringGoesToNullRepresentation)
{
    TString a("abc");
    TString b = a;
    b.clear();
    EXPECT_EQ(b.RefCount(), -1);
    EXPECT_EQ(a, "abc");
    EXPECT_EQ(a.RefCount(), 1);

    // A sole owner clears in place and keeps its buffer.
    const size_t cap = a.capacity();
    a.clear();
    // An empty string need not report -1: one cleared in place still owns its representation.
    EXPECT_EQ(a.RefCount(), 1);
    EXPECT_EQ(a.capacity(), cap);
}

TEST(TString, AssignReusesBufferOfSoleOwnerAndCopiesShared)
{
    TString a("abcdefghijklmnopqrstuvwxyz");
    const char* buf = a.data();
    // The shorter text fits the existing capacity, so the buffer address stays the same.
    a.assign("xyz", 3);
    EXPECT_EQ(a.data(), buf);
    EXPECT_EQ(a, "xyz");

    TString b = a;
    b.assign("qq", 2);
    EXPECT_EQ(a, "xyz");
    EXPECT_EQ(b, "qq");

    TString self("self");
    // The temporary copy takes a second reference before the swap, so the count goes 1, 2, 1 and
    // the text is not freed midway.
    self = self;
    EXPECT_EQ(self, "self");
}

TEST(TString, Construction)
{
    EXPECT_EQ(TString("abcdef", 3), "abc");
    const char* p = "range";
    EXPECT_EQ(TString(p + 1, p + 4), "ang");
    EXPECT_EQ(TString(3, 'z'), "zzz");
    EXPECT_EQ(TString(0, 'z').RefCount(), -1);
    EXPECT_EQ(TString(TStringBuf("view")), "view");
    EXPECT_EQ(TString(std::string_view("sv")), "sv");
    std::string std("standard");
    EXPECT_EQ(TString(std), "standard");
    EXPECT_EQ(TString(std::move(std)), "standard");
    EXPECT_EQ(TString(TString("abcdef"), 2, 3), "cde");
    // With n == 0 the source and the start are not looked at, so no range check happens.
    EXPECT_EQ(TString(TString("abcdef"), 2, 0).RefCount(), -1);

    TString u = TString::Uninitialized(4);
    EXPECT_EQ(u.size(), 4u);
    EXPECT_TRUE(u.IsDetached());

    // Bytes, zero bytes included.
    TString z("a\0b", 3);
    EXPECT_EQ(z.size(), 3u);
    EXPECT_EQ(z[1], '\0');
}

TEST(TString, CaseChanges)
{
    TString a("XYZ");
    TString shared = a;
    // Transform() detaches at the first character that differs, and here none does.
    EXPECT_FALSE(a.to_upper());
    EXPECT_EQ(a.RefCount(), 2); // nothing changed: not detached

    TString b("xYZ");
    TString bShared = b;
    EXPECT_TRUE(b.to_upper());
    EXPECT_EQ(b, "XYZ");
    EXPECT_EQ(bShared, "xYZ");
    EXPECT_EQ(b.RefCount(), 1);

    TString c("hELLO");
    // The early return for n == 0 matters: n - 1 would otherwise wrap to the largest size_t and
    // lower-case the rest.
    EXPECT_FALSE(c.to_title(0, 0));
    EXPECT_TRUE(c.to_title());
    EXPECT_EQ(c, "Hello");

    TString d("ABCDEF");
    EXPECT_TRUE(d.to_lower(2, 2));
    EXPECT_EQ(d, "ABcdEF");
    // Only two characters follow position 4, so the count of 100 is clamped to 2. Below, start 100
    // is clamped to the length 6, which leaves nothing to change.
    EXPECT_TRUE(d.to_lower(4, 100));
    EXPECT_EQ(d, "ABcdef");
    EXPECT_FALSE(d.to_lower(100, 1));
}

TEST(TString, SubstrBounds)
{
    const TString s("xyz");
    // A start of 5 is beyond length 3 and throws, but the same start with n == 0 does not. Start 3
    // equals the length and is valid.
    EXPECT_THROW(s.substr(5, 2), std::out_of_range);
    EXPECT_EQ(s.substr(5, 0), "");
    EXPECT_EQ(s.substr(3), "");
    EXPECT_EQ(s.substr(1), "yz");
    EXPECT_EQ(s.substr(1, 100), "yz");
    EXPECT_EQ(TStringBuf(s).substr(5, 2), "");
}

TEST(TString, ElementAccess)
{
    TString s("xyz");
    const TString& cs = s;
    EXPECT_EQ(cs.at(3), '\0');
    EXPECT_EQ(cs.at(100), '\0');
    EXPECT_EQ(cs[3], '\0');

    TString shared = s;
    // The index yields a TBasicCharRef; the detach happens on assignment, so shared keeps its
    // text.
    s[0] = 'a';
    EXPECT_EQ(s, "ayz");
    EXPECT_EQ(shared, "xyz");
    char c = s[1];
    EXPECT_EQ(c, 'y');
}

TEST(TStringDeathTest, IndexPastTerminatorAsserts)
{
    const TString s("xyz");
    EXPECT_DEATH((void)s[4], "false && \\(pos <= length\\(\\)\\)");
    TString m("xyz");
    // Index 3 equals the size and passes operator[]; the assignment then fails because only a zero
    // may be stored there.
    EXPECT_DEATH(m[3] = 'q', "Pos_ < S_.size\\(\\)");
}

TEST(TString, Comparisons)
{
    const TString a("a");
    const TString ab("ab");
    EXPECT_LT(TString::compare(a, ab), 0);
    EXPECT_LT(a, ab);
    // Characters order as unsigned bytes, so 0xFF sorts after 'a' even where char is signed.
    EXPECT_LT(TString("a"), TString("\xFF"));
    EXPECT_GT(TString("\xFF"), TString("a"));

    const char* null = nullptr;
    // A null pointer compares as an empty text.
    EXPECT_FALSE(TString("x") == null);
    EXPECT_TRUE(TString() == null);

    // Mixed operand types in both orders.
    const TStringBuf sb("ab");
    const std::string st("ab");
    const std::string_view sv("ab");
    EXPECT_TRUE(ab == sb && sb == ab && ab == st && st == ab && ab == sv && sv == ab && ab == "ab" && "ab" == ab);
    EXPECT_TRUE(a < sb && sb > a && a < st && a < sv && a < "b" && "0" < a);
    EXPECT_TRUE(a != ab);
}

TEST(TString, Concatenation)
{
    const TString a("ab");
    const TStringBuf b("cd");
    EXPECT_EQ(a + b, "abcd");
    EXPECT_EQ(b + a, "cdab");
    EXPECT_EQ(a + "x", "abx");
    EXPECT_EQ("x" + a, "xab");
    EXPECT_EQ(a + 'y', "aby");
    EXPECT_EQ('y' + a, "yab");
    EXPECT_EQ(a + std::string("s"), "abs");
    EXPECT_EQ(TString("p") + TString("q") + a, "pqab");

    TString left("left");
    const char* buf = nullptr;
    // Reserve before taking the pointer, or the append could reallocate and spoil the address
    // check.
    left.reserve(64);
    buf = left.data();
    TString r = std::move(left) + "!";
    EXPECT_EQ(r, "left!");
    EXPECT_EQ(r.data(), buf); // appended in place and moved

    EXPECT_EQ(TString::Join("a", TStringBuf("b"), TString("c"), 'd', std::string("e")), "abcde");
    EXPECT_EQ(TString::Join("", TStringBuf()).RefCount(), -1);
}

TEST(TString, Mutators)
{
    TString s("hello");
    s.prepend("[").append("]");
    EXPECT_EQ(s, "[hello]");
    s.insert(1, "<<");
    EXPECT_EQ(s, "[<<hello]");
    s.erase(1, 2);
    EXPECT_EQ(s, "[hello]");
    s.replace(1, 5, "bye");
    EXPECT_EQ(s, "[bye]");
    s.remove(4);
    EXPECT_EQ(s, "[bye");
    // A position past the end is ignored.
    s.remove(10);
    EXPECT_EQ(s, "[bye");
    s.resize(6, '.');
    EXPECT_EQ(s, "[bye..");
    s.append(2, '!');
    s += TStringBuf("?");
    s += '#';
    s.push_back('$');
    EXPECT_EQ(s, "[bye..!!?#$");
    s.pop_back();
    EXPECT_EQ(s.back(), '#');
    EXPECT_EQ(s.front(), '[');
    // Two characters remain from position 8, so 100 is clamped and "89" is appended.
    s.append(TString("0123456789"), 8, 100);
    EXPECT_EQ(s, "[bye..!!?#89");

    // Appending a part of itself.
    TString self("abc");
    // The source lies in the buffer being extended; the sole owner is not cloned, and
    // std::string::append copes with the overlap.
    self.append(self.data() + 1, 2);
    EXPECT_EQ(self, "abcbc");
}

TEST(TString, SearchHelpers)
{
    const TString s("hello world");
    EXPECT_TRUE(s.StartsWith("hello"));
    EXPECT_TRUE(s.EndsWith('d'));
    EXPECT_TRUE(s.Contains("o w"));
    EXPECT_EQ(s.find('o'), 4u);
    EXPECT_EQ(s.rfind('o'), 7u);
    EXPECT_EQ(s.find("zz"), TString::npos);
    EXPECT_EQ(s.find_first_of("wr"), 6u);
    EXPECT_EQ(s.find_last_not_of('d'), 9u);
}

TEST(TString, Quote)
{
    EXPECT_EQ(TString("p\"q").Quote(), "\"p\\\"q\"");
    EXPECT_EQ(TString("a\\b").Quote(), "\"a\\\\b\"");
    EXPECT_EQ(TString("\r\n\t").Quote(), "\"\\r\\n\\t\"");
    // The first question mark is escaped so that the quoted text cannot form a trigraph.
    EXPECT_EQ(TString("?\?=").Quote(), "\"\\x3F?=\"");
    EXPECT_EQ(TString("\x01x").Quote(), "\"\\1x\"");
    // A following octal digit forces the full three-digit form, or it would be read as part of the
    // escape. The literal is split for the same reason.
    EXPECT_EQ(TString("\x01"
                      "1")
                  .Quote(),
        "\"\\0011\"");
    // Here 'a' is a hex digit, which would extend a hex escape, so octal is used.
    EXPECT_EQ(TString("\x7F"
                      "a")
                  .Quote(),
        "\"\\177a\"");
    EXPECT_EQ(TString("\xFFz").Quote(), "\"\\xFFz\"");
    EXPECT_EQ(TString().Quote(), "\"\"");
}

TEST(TString, Strfcpy)
{
    char buf[8];
    memset(buf, 'Q', sizeof(buf));
    strfcpy(buf, "uvwxyz", 5);
    EXPECT_STREQ(buf, "uvwx");

    memset(buf, 'Q', sizeof(buf));
    // Size 1 leaves room for the terminator alone.
    strfcpy(buf, "uvwxyz", 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'Q');

    memset(buf, 'Q', sizeof(buf));
    strfcpy(buf, "uv", 8);
    EXPECT_STREQ(buf, "uv");

    memset(buf, 'Q', sizeof(buf));
    strfcpy(buf, "uv", 0);
    EXPECT_EQ(buf[0], 'Q');
}

TEST(TString, HashAndContainers)
{
    const TString s("key");
    // Equal text must hash equally as a string and as a view.
    EXPECT_EQ(THash<TString>()(s), THash<TStringBuf>()(TStringBuf("key")));
    EXPECT_EQ(THash<TString>()(s), CityHash64("key", 3));
    EXPECT_EQ(std::hash<TString>()(s), THash<TString>()(s));

    std::unordered_map<TString, int> um{{"a", 1}, {"b", 2}};
    EXPECT_EQ(um.at("b"), 2);
    std::map<TString, int> m{{"b", 2}, {"a", 1}};
    EXPECT_EQ(m.begin()->first, "a");
}

TEST(TString, StandardConversions)
{
    const TString s("conv");
    // The reference binds to the string inside the representation, without a copy.
    const std::string& ref = s;
    EXPECT_EQ(ref, "conv");
    std::string copy(s);
    EXPECT_EQ(copy, "conv");
    std::string_view sv = s;
    EXPECT_EQ(sv, "conv");

    std::ostringstream os;
    os << TString("a\0b", 3);
    EXPECT_EQ(os.str(), std::string("a\0b", 3));
}

TEST(TString, SharedCopiesAcrossThreads)
{
    const TString shared("a string shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 10000; ++i) {
                // Each pass raises and lowers the shared count twice, in four threads at once.
                TString copy = shared;
                TString other = copy;
                if (other.size() != shared.size()) {
                    abort();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // With every thread joined, a lost count update would show as a value other than 1.
    EXPECT_EQ(shared.RefCount(), 1);
}

TEST(TStringBuilder, StreamsIntoString)
{
    // The temporary builder is passed along as an rvalue, so s takes its text by move.
    TString s = TStringBuilder() << "n=" << 5 << ' ' << TStringBuf("v") << 1.5;
    EXPECT_EQ(s, "n=5 v1.5");
}
