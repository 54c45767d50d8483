/*
 * Writes records through the plain, rotating and page-cache file backends and reads the files
 * back. Write passes text with its length, and FileSet turns a log and its rotated files into one
 * list, so that a whole rotation state is compared at once. Each test has its own scratch
 * directory. Where a backend sits in an inner block, it is destroyed before the files are read,
 * which matters for the buffered one, whose last bytes are written only then.
 */
#include "file.h"
#include "log.h"
#include "rotating_file.h"
#include "sync_page_cache_file.h"
#include "test_helpers.h"

#include <util/generic/kexception.h>
#include <util/system/testing/source_lines.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <unistd.h>

using namespace NLoggerTesting;

namespace {
void Write(TLogBackend& backend, const std::string& text)
{
    // The explicit length lets records contain zero bytes. The record points into `text`, which
    // lives until the call returns.
    backend.WriteData(TLogRecord(TLOG_INFO, text.data(), text.size()));
}

// The files of a rotating log: the path first, then ".1", ".2", ... that exist.
std::vector<std::string> FileSet(const std::string& path, int upTo = 10)
{
    std::vector<std::string> result;
    if (Exists(path)) {
        result.push_back(ReadFile(path));
    } else {
        // Keeps the first place for the path itself, so a missing log cannot be mistaken for a
        // rotated file.
        result.push_back("<missing>");
    }
    for (int i = 1; i <= upTo; ++i) {
        const std::string name = path + "." + std::to_string(i);
        // A missing number is skipped and does not end the loop, so a gap shows: a log "x" with
        // only ".2" holding "y" gives {"x", "2:y"}.
        if (Exists(name)) {
            result.push_back(std::to_string(i) + ":" + ReadFile(name));
        }
    }
    return result;
}
}

TEST(TFileLogBackend, AppendsRecordsUnchanged)
{
    TScratchDir dir;
    const std::string path = dir.File("a.log");
    // Text already in the file must survive, as the backend appends and does not truncate.
    WriteFile(path, "old|");
    TFileLogBackend backend{TString(path)};
    Write(backend, "one");
    // The length 3 is needed, or the string would stop at the zero byte. In all the file gets 4 +
    // 3 + 3 = 10 bytes.
    Write(backend, std::string("t\0o", 3));
    EXPECT_EQ(ReadFile(path), std::string("old|onet\0o", 10));
}

TEST(TFileLogBackend, MissingDirectoryThrows)
{
    TScratchDir dir;
    EXPECT_THROW(TFileLogBackend(TString(dir.File("no/such/dir.log"))), kexception);
}

TEST(TFileLogBackend, ReopenFollowsThePath)
{
    TScratchDir dir;
    const std::string path = dir.File("a.log");
    TFileLogBackend backend{TString(path)};
    Write(backend, "before");
    // Renaming does not affect the open file, so "|still" follows it to moved.log; only ReopenLog
    // creates a new file at the old path.
    std::filesystem::rename(path, dir.File("moved.log"));
    Write(backend, "|still");
    backend.ReopenLog();
    Write(backend, "after");
    EXPECT_EQ(ReadFile(dir.File("moved.log")), "before|still");
    EXPECT_EQ(ReadFile(path), "after");
}

TEST(TFileLogBackend, ConcurrentWritersKeepRecordsWhole)
{
    TScratchDir dir;
    const std::string path = dir.File("a.log");
    TFileLogBackend backend{TString(path)};
    std::vector<std::thread> threads;
    for (char c : std::string("abcd")) {
        // The letter is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&, c] {
            const std::string record(100, c);
            for (int i = 0; i < 200; ++i) {
                Write(backend, record);
                // One thread reopens at i = 0, 50, 100 and 150 while the others write. The path is
                // not moved, so it is the same file each time and no record may be lost or split.
                if (c == 'a' && i % 50 == 0) {
                    backend.ReopenLog();
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const std::string data = ReadFile(path);
    ASSERT_EQ(data.size(), 4u * 200 * 100);
    // Records may come in any order, but each slice of 100 bytes must consist of one letter.
    for (size_t i = 0; i < data.size(); i += 100) {
        EXPECT_EQ(data.substr(i, 100), std::string(100, data[i])) << i;
    }
}

TEST(TRotatingFileLogBackend, KeepsTheFileSet)
{
    TScratchDir dir;
    const std::string path = dir.File("r.log");
    TRotatingFileLogBackend backend(TString(path), 100, 3);
    // The size is tested before a write. After one record it is 60, within 100, so a second is
    // added and makes 120; the write after that rotates.
    const std::string a(60, 'a'), b(60, 'b'), c(60, 'c'), d(60, 'd'), e(60, 'e');
    const std::string f(60, 'f'), g(60, 'g'), h(60, 'h'), i(60, 'i');

    Write(backend, a);
    Write(backend, b);
    EXPECT_EQ(FileSet(path), (std::vector<std::string>{a + b}));
    // Past 100 bytes: the third write rotates first.
    Write(backend, c);
    EXPECT_EQ(FileSet(path), (std::vector<std::string>{c, "1:" + a + b}));
    Write(backend, d);
    Write(backend, e);
    EXPECT_EQ(FileSet(path), (std::vector<std::string>{e, "1:" + c + d, "2:" + a + b}));
    Write(backend, f);
    Write(backend, g);
    // Each rotation moves every file up by one number, so the oldest pair has now reached ".3",
    // the last place.
    EXPECT_EQ(FileSet(path), (std::vector<std::string>{g, "1:" + e + f, "2:" + c + d, "3:" + a + b}));
    // The oldest is replaced; never more than three rotated files.
    Write(backend, h);
    Write(backend, i);
    EXPECT_EQ(FileSet(path), (std::vector<std::string>{i, "1:" + g + h, "2:" + e + f, "3:" + c + d}));
}

TEST(TRotatingFileLogBackend, SizeBoundaries)
{
    struct TRow
    {
        const char* Name;
        std::string Existing;
        uint64_t Max;
        uint32_t Count;
        std::vector<std::string> Writes;
        std::vector<std::string> Expected;
    };
    // Rotation needs a size above the maximum: with 10, a file of 10 bytes still takes the next
    // record and one of 11 does not. With 0, the empty file takes "a" without rotating, and then
    // each write rotates.
    const TRow rows[] = {
        {"equal to the maximum stays", "", 10, 2, {"0123456789", "x"}, {"0123456789x"}},
        {"one byte more rotates at the next write", "", 10, 2, {"0123456789x", "y"}, {"y", "1:0123456789x"}},
        {"larger at start rotates first", "0123456789xy", 10, 2, {"z"}, {"z", "1:0123456789xy"}},
        {"count 1 replaces .1", "", 1, 1, {"ab", "cd", "ef"}, {"ef", "1:cd"}},
        {"maximum 0 rotates a non-empty file", "", 0, 5, {"a", "b", "c"}, {"c", "1:b", "2:a"}},
        {"largest maximum never rotates", "", UINT64_MAX, 5, {"a", "b"}, {"ab"}},
    };
    for (const auto& row : rows) {
        TScratchDir dir;
        const std::string path = dir.File("r.log");
        if (!row.Existing.empty()) {
            // The size found at opening counts, so the very first write can rotate.
            WriteFile(path, row.Existing);
        }
        {
            TRotatingFileLogBackend backend(TString(path), row.Max, row.Count);
            for (const auto& w : row.Writes) {
                Write(backend, w);
            }
        }
        EXPECT_EQ(FileSet(path), row.Expected) << row.Name;
    }
}

TEST(TRotatingFileLogBackend, ZeroCountThrowsAfterOpening)
{
    TScratchDir dir;
    const std::string path = dir.File("r.log");
    try {
        TRotatingFileLogBackend backend(TString(path), 10, 0);
        FAIL();
    } catch (const kexception& e) {
        // The line number in the message is masked as N, so that edits to the source do not break
        // the test.
        EXPECT_EQ(NTesting::MaskSourceLines(e.what()),
            "library/cpp/logger/rotating_file.cpp:N: Condition violated: `RotatedFilesCount_ != 0'");
    }
    // The count is checked after the file has been opened, so the file is left behind.
    EXPECT_TRUE(Exists(path));
}

TEST(TRotatingFileLogBackend, ReopenRecountsTheSize)
{
    TScratchDir dir;
    const std::string path = dir.File("r.log");
    TRotatingFileLogBackend backend(TString(path), 10, 2);
    Write(backend, "12345");
    std::filesystem::rename(path, dir.File("away"));
    // The new file has 12 bytes. Only if ReopenLog takes over that size is it above 10, so that
    // "z" rotates; with the old count of 5, "z" would be appended.
    WriteFile(path, "0123456789AB");
    backend.ReopenLog();
    Write(backend, "z");
    EXPECT_EQ(FileSet(path), (std::vector<std::string>{"z", "1:0123456789AB"}));
}

TEST(TRotatingFileLogBackend, ConcurrentWritersLoseNothing)
{
    TScratchDir dir;
    const std::string path = dir.File("r.log");
    constexpr int Threads = 4;
    constexpr int PerThread = 300;
    {
        // 4 * 300 records of 50 bytes are 60000 bytes, or some 57 files of 1050 bytes. That is far
        // below 1000 rotated files, so none is replaced and every byte can be counted.
        TRotatingFileLogBackend backend(TString(path), 1000, 1000);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < PerThread; ++i) {
                    Write(backend, std::string(49, static_cast<char>('a' + t)) + "\n");
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    }
    size_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string data = ReadFile(entry.path());
        // Checked first because the slices below assume whole records of 50 bytes.
        ASSERT_EQ(data.size() % 50, 0u);
        for (size_t i = 0; i < data.size(); i += 50) {
            EXPECT_EQ(data.substr(i, 49), std::string(49, data[i]));
        }
        total += data.size();
    }
    EXPECT_EQ(total, size_t(Threads) * PerThread * 50);
}

TEST(TSyncPageCacheFileLogBackend, BufferingAndFlushPoints)
{
    TScratchDir dir;
    const std::string path = dir.File("p.log");
    {
        // With a buffer size of 0 nothing is held back.
        TSyncPageCacheFileLogBackend backend(TString(path), 0, 1 << 20);
        Write(backend, "at once");
        EXPECT_EQ(ReadFile(path), "at once");
    }
    std::filesystem::remove(path);
    {
        TSyncPageCacheFileLogBackend backend(TString(path), 10, 1 << 20);
        Write(backend, "12345");
        EXPECT_EQ(ReadFile(path), "");
        // Brings the buffer to exactly 10 bytes, and reaching the size is enough to write it out.
        // The 4 bytes of "tail" then wait until ReopenLog flushes them.
        Write(backend, "67890");
        EXPECT_EQ(ReadFile(path), "1234567890");
        Write(backend, "tail");
        EXPECT_EQ(ReadFile(path), "1234567890");
        backend.ReopenLog();
        EXPECT_EQ(ReadFile(path), "1234567890tail");
        // Stays in the buffer until the destructor runs at the end of the block.
        Write(backend, "end");
    }
    EXPECT_EQ(ReadFile(path), "1234567890tailend");
}

TEST(TSyncPageCacheFileLogBackend, ExistingDataAndLargeWrites)
{
    TScratchDir dir;
    const std::string path = dir.File("p.log");
    // 10000 is no multiple of 4096, so the backend starts in the middle of a page.
    const std::string existing(10000, 'x');
    WriteFile(path, existing);
    std::string expected = existing;
    {
        // Every write advances past pages and syncs behind, with the largest pending limit
        // (the subtraction wraps to one page past the end) and with a small one.
        TSyncPageCacheFileLogBackend largest(TString(path), 4096, UINT64_MAX);
        for (int i = 0; i < 20; ++i) {
            // Lengths from 1000 to 1019 make the flushes end at changing offsets within a page.
            const std::string record(1000 + i, static_cast<char>('a' + i));
            Write(largest, record);
            expected += record;
        }
    }
    {
        // Goes on with the file the first backend left; 50 * 333 = 16650 bytes take it past its
        // pending limit of 8192.
        TSyncPageCacheFileLogBackend small(TString(path), 100, 8192);
        for (int i = 0; i < 50; ++i) {
            const std::string record(333, static_cast<char>('A' + i % 26));
            Write(small, record);
            expected += record;
        }
    }
    EXPECT_EQ(ReadFile(path), expected);
}
