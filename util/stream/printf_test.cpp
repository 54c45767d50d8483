/*
 * Checks that formatted text arrives in a single write with the right length, and that an attempt
 * that does not fit or fails writes nothing. Variadic wrappers build the va_list the tested
 * functions take, and a sink that keeps each write separately shows how often it was called.
 */
#include <util/generic/kexception.h>
#include <util/stream/printf.h>
#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <string>
#include <vector>

namespace {
// Records every write.
class TRecordingOutput : public IOutputStream
{
public:
    std::vector<std::string> Writes;

private:
    void DoWrite(const void* buf, size_t len) override
    {
        Writes.emplace_back(static_cast<const char*>(buf), len);
    }
};

size_t CallPrintf(IOutputStream& out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const size_t r = Printf(out, fmt, args);
    va_end(args);
    return r;
}

size_t CallTryPrintf(void* buf, size_t len, IOutputStream& out, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const size_t r = TryPrintf(buf, len, out, fmt, args);
    va_end(args);
    return r;
}
}

TEST(TPrintfTest, WritesOnceAndReturnsLength)
{
    // The first buffer holds 65536 bytes including the terminator: 65535 characters fit, 65536
    // need the second pass. 300000 exceeds the doubled 131072, so there the second buffer is
    // 300001 bytes.
    for (const size_t len : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(100000), size_t(300000)}) {
        const std::string text(len, 'x');
        TRecordingOutput out;
        EXPECT_EQ(CallPrintf(out, "%s", text.c_str()), len);
        if (len == 0) {
            EXPECT_TRUE(out.Writes.empty());
        } else {
            ASSERT_EQ(out.Writes.size(), 1u) << len;
            EXPECT_EQ(out.Writes[0], text);
        }
    }
    TStringStream ss;
    EXPECT_EQ(CallPrintf(ss, "%d-%s-%c", 42, "ab", 'z'), 7u);
    EXPECT_EQ(ss.Str(), "42-ab-z");
}

TEST(TPrintfTest, TryPrintfReportsWhatItNeeds)
{
    char buf[8];
    TRecordingOutput out;
    EXPECT_EQ(CallTryPrintf(buf, sizeof(buf), out, "%s", "1234567"), 7u);
    // Eight characters need nine bytes with the terminator; seven fill the buffer exactly.
    EXPECT_EQ(CallTryPrintf(buf, sizeof(buf), out, "%s", "12345678"), 8u); // does not fit
    EXPECT_EQ(out.Writes, std::vector<std::string>{"1234567"});
}

TEST(TPrintfTest, EncodingErrorThrowsInsteadOfGrowing)
{
    // In the C locale a wide character above 0x7F cannot be converted: vsnprintf fails.
    setlocale(LC_ALL, "C");
    const wchar_t bad[] = {0x4E2D, 0};
    TRecordingOutput out;
    char buf[64];
    // A failed attempt returns the buffer size, which reads as not fitting. Printf therefore makes
    // its second attempt, fails again and throws.
    EXPECT_EQ(CallTryPrintf(buf, sizeof(buf), out, "%ls", bad), sizeof(buf));
    EXPECT_THROW(CallPrintf(out, "%ls", bad), kexception);
    EXPECT_TRUE(out.Writes.empty());
}
