/*
 * Captures stacks of known minimum depth and resolves known addresses, then checks frame counts,
 * line format and symbol names. Two helpers print the stack from inside themselves: an exported
 * one, expected from the dynamic loader, and a file-local one, which has to come from the
 * executable's own symbol table. The helpers are kept out of line so that their calls leave frames
 * to find.
 */
#include <util/generic/string.h>
#include <util/stream/str.h>
#include <util/system/backtrace.h>
#include <util/system/type_name.h>

#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <regex>
#include <string>

#include <dlfcn.h>

namespace {
K_NO_INLINE size_t Recurse(int depth, void** frames, size_t size)
{
    if (depth == 0) {
        return BackTrace(frames, size);
    }
    const size_t r = Recurse(depth - 1, frames, size);
    asm volatile("" ::
                     : "memory"); // keep the recursion a real call chain
    return r;
}

K_NO_INLINE size_t DeepCapture(int depth, TBackTrace& bt)
{
    if (depth == 0) {
        bt.Capture();
        return bt.size();
    }
    const size_t r = DeepCapture(depth - 1, bt);
    // Something left to do after the call keeps it from becoming a jump that reuses this frame;
    // without a real chain of calls the stack might stay below the capacity under test.
    asm volatile("" ::
                     : "memory");
    return r;
}
}

namespace {
// File-local: the dynamic symbol table does not have it, the executable's own table does.
K_NO_INLINE void FileLocalFunctionForBackTrace(TString* out)
{
    TStringStream ss;
    FormatBackTrace(&ss);
    *out = ss.Str();
    asm volatile("" ::
                     : "memory");
}
}

extern "C" K_NO_INLINE void BackTraceTestExportedFunction(TString* out)
{
    TStringStream ss;
    FormatBackTrace(&ss);
    *out = ss.Str();
    asm volatile("" ::
                     : "memory");
}

TEST(BackTrace, SmallCapacities)
{
    void* frames[2] = {reinterpret_cast<void*>(1), reinterpret_cast<void*>(1)};
    EXPECT_EQ(BackTrace(frames, 0), 0u);
    EXPECT_EQ(frames[0], reinterpret_cast<void*>(1));
    // With size 1 the walk may still store an address in frames[0] before it stops, although it
    // reports no valid entry. Only the slot behind the given size has to keep its value.
    EXPECT_EQ(BackTrace(frames, 1), 0u);
    EXPECT_EQ(frames[1], reinterpret_cast<void*>(1));
}

TEST(BackTrace, DeepStackIsCutAt299)
{
    TBackTrace bt;
    // The skipped first frame takes one count of the capacity, so 300 slots yield 299 frames, and
    // the 10 slots below yield 9.
    EXPECT_EQ(DeepCapture(400, bt), 299u);

    void* frames[10];
    EXPECT_EQ(Recurse(50, frames, 10), 9u);
}

TEST(BackTrace, EmptyTracePrintsNothing)
{
    EXPECT_EQ(TBackTrace().PrintToString(), "");
}

TEST(BackTrace, LineFormat)
{
    TString text;
    BackTraceTestExportedFunction(&text);
    const std::string s(text.data(), text.size());
    const std::regex line("[^\n]*\\+-?[0-9]+ \\(0x[0-9A-F]+\\)\n");
    size_t pos = 0;
    int lines = 0;
    std::smatch m;
    std::string rest = s;
    // match_continuous makes each match begin exactly where the previous one ended. A malformed
    // line therefore stops the loop and is left in rest, instead of being skipped.
    while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
        ++lines;
        rest = m.suffix();
    }
    EXPECT_TRUE(rest.empty()) << rest;
    EXPECT_GT(lines, 1);
    (void)pos;
    EXPECT_THAT(text, ::testing::HasSubstr("BackTraceTestExportedFunction+"));
}

TEST(BackTrace, UnknownAddress)
{
    void* frames[1] = {reinterpret_cast<void*>(0x10)};
    TStringStream ss;
    // Without a symbol, the looked-up address serves as its own start, which makes the offset 0.
    FormatBackTrace(&ss, frames, 1);
    EXPECT_EQ(ss.Str(), "??+0 (0x10)\n");
}

TEST(BackTrace, ResolveSymbolCutsLongNames)
{
    char buf[8];
    const TSymbolLookup r = ResolveSymbol(reinterpret_cast<void*>(&BackTraceTestExportedFunction), buf, sizeof(buf));
    // Eight bytes hold seven characters and the terminating zero.
    EXPECT_STREQ(r.SymbolName, "BackTra");
    EXPECT_EQ(r.SymbolStart, reinterpret_cast<void*>(&BackTraceTestExportedFunction));
}

TEST(BackTrace, NamesFunctionsTheLoaderDoesNotExport)
{
    void* const start = reinterpret_cast<void*>(&FileLocalFunctionForBackTrace);
    Dl_info info{};
    ASSERT_NE(dladdr(start, &info), 0);
    // If the loader could name this function, its answer would be taken first and the executable's
    // own table would not be consulted.
    ASSERT_EQ(info.dli_sname, nullptr) << "the function is exported: the test shows nothing";

    TString text;
    FileLocalFunctionForBackTrace(&text);
    // The leading newline requires the name to begin a line, and not the first one: frames of the
    // capturing code come before it.
    EXPECT_THAT(text, ::testing::HasSubstr("\n(anonymous namespace)::FileLocalFunctionForBackTrace(TBasicString<char")) << text;

    // Addresses inside it (its first byte may also read as one past the end of the function before).
    char buf[256];
    for (const size_t offset : {1, 4, 8}) {
        const TSymbolLookup r = ResolveSymbol(static_cast<char*>(start) + offset, buf, sizeof(buf));
        EXPECT_THAT(r.SymbolName, ::testing::StartsWith("(anonymous namespace)::FileLocalFunctionForBackTrace(")) << offset;
        // The start stays the same whichever byte of the function was looked up.
        EXPECT_EQ(r.SymbolStart, start) << offset;
    }
}
