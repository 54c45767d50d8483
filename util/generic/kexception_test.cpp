/*
 * Checks how exception messages are built, cut and prefixed with the throw site, and how caught
 * exceptions are described. The tests throw through the public macros and compare what() or
 * CurrentExceptionMessage(); line numbers are matched by pattern, so moving a test does not break
 * it.
 */
#include <util/generic/kexception.h>
#include <util/generic/string.h>
#include <util/system/type_name.h>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <stdexcept>

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(KException, EmptyAndStreamed)
{
    EXPECT_STREQ(kexception().what(), "");
    // Streaming returns the type it was given and not the base class, so the result can initialise
    // a kexception.
    const kexception e = kexception() << "a" << 5 << ' ' << TString("s") << TStringBuf("v") << -1.5;
    EXPECT_STREQ(e.what(), "a5 sv-1.5");
}

TEST(KException, ThrowSiteLocation)
{
    try {
        // In the macro's expansion + binds tighter than <<, so the position is streamed before the
        // message.
        kthrow kexception() << "boom " << 42;
        FAIL();
    } catch (const kexception& e) {
        EXPECT_THAT(e.what(), MatchesRegex("util/generic/kexception_test\\.cpp:[0-9]+: boom 42"));
    }
}

TEST(KException, MessageIsCutAtBufferSize)
{
    kexception e;
    const TString chunk(1000, 'x');
    // 70 chunks make 70,000 bytes. The first 65 fill 65,000, the 66th gets only 536 in, and the
    // last byte then becomes the terminator, leaving 65,535 characters.
    for (int i = 0; i < 70; ++i) {
        e << chunk;
    }
    EXPECT_EQ(strlen(e.what()), 65535u);
    // A full buffer takes nothing more, so the length must not change.
    e << "more";
    EXPECT_EQ(strlen(e.what()), 65535u);
    EXPECT_EQ(e.AsStrBuf().size(), 65535u);
}

TEST(KException, Ensure)
{
    const int x = 0;
    try {
        // Without a message, the text of the condition itself is reported.
        K_ENSURE(x > 0);
        FAIL();
    } catch (const kexception& e) {
        EXPECT_THAT(e.what(), MatchesRegex("util/generic/kexception_test\\.cpp:[0-9]+: Condition violated: `x > 0'"));
    }
    try {
        K_ENSURE(x > 0, "need positive, got " << x);
        FAIL();
    } catch (const kexception& e) {
        EXPECT_THAT(e.what(), MatchesRegex("util/generic/kexception_test\\.cpp:[0-9]+: need positive, got 0"));
    }
    EXPECT_NO_THROW(K_ENSURE(x == 0));
}

TEST(KException, CurrentExceptionMessage)
{
    EXPECT_EQ(CurrentExceptionMessage(), "(NO EXCEPTION)");
    try {
        // An int is not a std::exception, so only the catch-all branch can handle it.
        throw 5;
    } catch (...) {
        EXPECT_EQ(CurrentExceptionMessage(), "unknown error");
    }
    try {
        throw std::runtime_error("rt");
    } catch (...) {
        EXPECT_EQ(CurrentExceptionMessage(), "(std::runtime_error) rt");
    }
    try {
        // A plain throw adds no position, so the description holds just the type and "arg".
        throw TBadArgumentException() << "arg";
    } catch (...) {
        EXPECT_EQ(CurrentExceptionMessage(), "(TBadArgumentException) arg");
    }
    try {
        throw TWithBackTrace<kexception>() << "traced";
    } catch (...) {
        // The printed stack ends its last frame with a newline and the join adds another, hence
        // the extra one before the parenthesis in the pattern.
        const TString msg = CurrentExceptionMessage();
        EXPECT_THAT(msg, EndsWith("\n(TWithBackTrace<kexception>) traced"));
        // The stack comes first: at least one frame line "name+offset (0xADDR)".
        EXPECT_THAT(msg, MatchesRegex("(.*\\+-?[0-9]+ \\(0x[0-9A-F]+\\)\n)+\n\\(TWithBackTrace<kexception>\\) traced"));
    }
}

TEST(KException, WithBackTraceCapturesStack)
{
    TWithBackTrace<kexception> e;
    ASSERT_NE(e.BackTrace(), nullptr);
    EXPECT_GT(e.BackTrace()->size(), 0u);
    // Without the wrapper no stack is captured and the base implementation returns null.
    const kexception plain;
    EXPECT_EQ(plain.BackTrace(), nullptr);
}

TEST(KException, ClassTree)
{
    // The position prefix and the streaming both keep the static type, so the thrown object is
    // still a TFromStringException and matches each of its bases.
    auto throwIt = [] { kthrow TFromStringException() << "bad"; };
    EXPECT_THROW(throwIt(), TFromStringException);
    EXPECT_THROW(throwIt(), TBadCastException);
    EXPECT_THROW(throwIt(), TBadArgumentException);
    EXPECT_THROW(throwIt(), kexception);
    EXPECT_THROW(throwIt(), std::exception);
    try {
        throwIt();
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), EndsWith(": bad"));
        // e is a std::exception reference, yet the name must be that of the object actually
        // thrown.
        EXPECT_EQ(FormatExc(e), TString::Join("(TFromStringException) ", e.what()));
    }
}

TEST(KException, CopiesShareTheMessage)
{
    kexception a;
    a << "x";
    kexception b = a;
    EXPECT_STREQ(b.what(), "x");
    // b is not read after the move; only the target must hold the text.
    kexception c = std::move(b);
    EXPECT_STREQ(c.what(), "x");
}
