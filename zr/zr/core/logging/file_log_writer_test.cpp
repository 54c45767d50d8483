/*
 * Drives the file log writer through real files: creating them, reopening them, compressing them,
 * coping with cut or foreign old content, and being disabled and enabled again. Most tests build a
 * writer on a path in a scratch directory, write events, flush or drop the writer, and only then
 * read the file back, because events may still sit in its buffer. Compressed files are read
 * through the external gzip and zstd tools. What the writer reports about itself goes to stderr,
 * which is captured and searched for exact messages.
 */
#include <zr/zr/core/logging/file_log_writer.h>
#include <zr/zr/core/logging/formatter.h>
#include <zr/zr/core/logging/log_file_test_helpers.h>
#include <zr/zr/core/logging/log_manager_test_helpers.h>

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/string/format.h>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sys/stat.h>

namespace NZR::NLogging {
namespace {

using namespace NTesting;

////////////////////////////////////////////////////////////////////////////////

class TFileLogWriterTest
    : public ::testing::Test
{
protected:
    TScratchDir Directory;
    TTestWriterHost Host;
    TLoggingCategory Category;

    TFileLogWriterTest()
    {
        Category.Name = "FileCategory";
    }

    // `compression` is raw configuration text placed after the file name, so further settings can
    // be passed as "a=b;c=d"; left empty, it yields {file_name="...";}. The writer receives a
    // pointer to the fixture's Host, so it must not outlive the fixture; the tests keep their
    // writers in local variables.
    IFileLogWriterPtr CreateWriter(const TString& path, TStringBuf compression = {})
    {
        auto config = NKTree::ConvertTo<TFileLogWriterConfigPtr>(
            NKTree::NTesting::Build(Format("{file_name=\"%v\";%v}", path, compression)));
        return CreateFileLogWriter(std::make_unique<TPlainTextLogFormatter>(), "file", config, &Host);
    }

    // The text is copied into the event, so `message` need not outlive the call. The category is
    // only pointed to, which works because it is a fixture member and lives as long as the test.
    void WriteEvent(const IFileLogWriterPtr& writer, TStringBuf message)
    {
        TLogEvent event;
        event.Category = &Category;
        event.Level = ELogLevel::Info;
        event.Instant = GetCpuInstant();
        event.Message = TSharedRef::FromString(TString(message));
        writer->Write(event);
    }

    static int Count(TStringBuf text, TStringBuf needle)
    {
        int count = 0;
        // The search resumes one character after the start of the last match, so overlapping
        // matches count separately: three line feeds in a row hold "\n\n" twice. An empty `text`
        // gives 0.
        for (size_t position = 0; (position = text.find(needle, position)) != TStringBuf::npos; ++position) {
            ++count;
        }
        return count;
    }
};

TEST_F(TFileLogWriterTest, NewFileInNewDirectories)
{
    // The mask is process-wide and decides the modes checked below: 022 turns 0666 into 0644 for
    // the file and 0777 into 0755 for the directories. It is set before the writer creates
    // anything and put back afterwards, so other tests keep the mask they started with.
    auto oldMask = ::umask(022);
    TString path = Directory.File("a/b/c/new.log");
    auto writer = CreateWriter(path);
    WriteEvent(writer, "first event");
    writer->Flush();
    ::umask(oldMask);

    auto text = ReadFile(path);
    // The start event is the first line; a new file gets no separator.
    EXPECT_TRUE(text.StartsWith("2")) << text;
    EXPECT_EQ(0u, text.find(text.substr(0, 27)));
    EXPECT_NE(TString::npos, text.find("\tI\tLogging\tLogging started (Version: "));
    // Both texts must be present for this to mean an order; the start event was already found by
    // the check above, and a missing "first event" would give npos, the largest value.
    EXPECT_LT(text.find("Logging started"), text.find("first event"));

    struct stat fileStat;
    ASSERT_EQ(0, ::stat(path.c_str(), &fileStat));
    EXPECT_EQ(0644u, fileStat.st_mode & 0777);
    // An intermediate directory is checked, not the last one, to show that the whole chain was
    // made with the usual mode.
    ASSERT_EQ(0, ::stat(Directory.File("a/b").c_str(), &fileStat));
    EXPECT_EQ(0755u, fileStat.st_mode & 0777);
    EXPECT_EQ(path, writer->GetFileName());
}

TEST_F(TFileLogWriterTest, ReopeningAppendsAfterASeparator)
{
    struct TCase
    {
        TString Name;
        TString Compression;
        TString Reader;
    };
    // Each case pairs the writer's settings with the command that turns its file back into text,
    // so the same checks serve plain and compressed logs. The settings are passed on as an
    // argument and not as a format string, hence the single percent sign in %true.
    const std::vector<TCase> cases = {
        {"plain.log", "", "cat"},
        {"gzip.log.gz", "enable_compression=%true;compression_method=gzip", "gzip -dc"},
        {"zstd.log.zst", "enable_compression=%true;compression_method=zstd", "zstd -dcq"},
    };
    for (const auto& testCase : cases) {
        TString path = Directory.File(testCase.Name);
        auto writer = CreateWriter(path, testCase.Compression);
        WriteEvent(writer, "before reload");
        // Reloading opens the same path again within one run, so it adds a separator and a start
        // event just as a new writer does.
        writer->Reload();
        WriteEvent(writer, "after reload");
        writer->Flush();
        // The first writer is released before the second one opens the path, so its output is
        // finished and two writers do not append to one file at once.
        writer.Reset();

        // Reopened by a new writer: the old text stays, a line feed separates the runs.
        writer = CreateWriter(path, testCase.Compression);
        WriteEvent(writer, "second run");
        writer->Flush();

        // The tool has to decode everything the runs appended to the file as one stream; a broken
        // join between them would show as a non-zero exit code or as missing text.
        auto result = RunCommand(Format("%v '%v'", testCase.Reader, path));
        ASSERT_EQ(0, result.ExitCode) << testCase.Name;
        const auto& text = result.Output;
        // The file is opened three times: by the first writer, by Reload and by the second writer.
        // Only the last two find existing text, so there are three start events but two
        // separators.
        EXPECT_EQ(3, Count(text, "Logging started")) << testCase.Name;
        EXPECT_EQ(2, Count(text, "\n\n")) << testCase.Name << ": " << text;
        auto before = text.find("before reload");
        auto after = text.find("after reload");
        auto second = text.find("second run");
        // npos is the largest position, so the chain of comparisons together with the last check
        // proves that all three texts are present as well as in order.
        EXPECT_TRUE(before < after && after < second && second != TString::npos) << testCase.Name << ": " << text;
    }
}

// A run killed in mid-write leaves its last record without the line break; the next run
// starts its records on a line of their own, so that every whole record still parses.
// The plain-text separator is that line break; the structured formats, which write no
// separator, get one only where the old text ends inside a record.
TEST_F(TFileLogWriterTest, RecordsAfterACutRecordStartOnANewLine)
{
    using TFormatterFactory = std::function<std::unique_ptr<ILogFormatter>()>;
    // Each writer takes ownership of its formatter, and every case builds two writers, so the
    // table holds factories and not formatters.
    TFormatterFactory json = [] { return std::make_unique<TStructuredLogFormatter>(ELogFormat::Json, THashMap<TString, NKTree::INodePtr>{}); };
    TFormatterFactory kson = [] { return std::make_unique<TStructuredLogFormatter>(ELogFormat::Kson, THashMap<TString, NKTree::INodePtr>{}); };
    TFormatterFactory plain = [] { return std::make_unique<TPlainTextLogFormatter>(); };
    struct TCase
    {
        TString Name;
        TFormatterFactory Formatter;
        // The end of a record without its line feed. For plain text these are the TABs before the
        // thread, fiber and trace fields, which a start event leaves empty.
        TString RecordEnd;
        //! The first run's only record is cut in half, else left whole.
        bool Cut;
        //! What the second run writes between the old text and its start record.
        TString Between;
    };
    const std::vector<TCase> cases = {
        {"cut.json.log", json, "}", true, "\n"},
        {"whole.json.log", json, "}", false, ""},
        {"cut.kson.log", kson, "};", true, "\n"},
        {"whole.kson.log", kson, "};", false, ""},
        {"cut.plain.log", plain, "\t\t\t", true, "\n"},
        {"whole.plain.log", plain, "\t\t\t", false, "\n"},
    };
    for (const auto& testCase : cases) {
        TString path = Directory.File(testCase.Name);
        auto config = NKTree::ConvertTo<TFileLogWriterConfigPtr>(NKTree::NTesting::Build(Format("{file_name=\"%v\"}", path)));
        auto writer = CreateFileLogWriter(testCase.Formatter(), "file", config, &Host);
        // No event is written here: the start event from opening the file is the only record,
        // which makes the file exactly one line.
        writer->Flush();
        writer.Reset();
        auto whole = ReadFile(path);
        ASSERT_TRUE(whole.EndsWith(testCase.RecordEnd + "\n")) << testCase.Name << ": " << whole;
        // Half of a one-line file ends inside the record, so both the record's end and its line
        // feed are lost, as after a run stopped in mid-write.
        auto old = testCase.Cut ? whole.substr(0, whole.size() / 2) : whole;
        WriteFile(path, old);

        // A fresh writer has to judge the old text from the file alone, since nothing is carried
        // over from the first one.
        writer = CreateFileLogWriter(testCase.Formatter(), "file", config, &Host);
        writer->Flush();
        writer.Reset();
        auto text = ReadFile(path);
        // The old bytes, cut or whole, must come through unchanged; the writer appends after them
        // and neither completes nor removes the cut record.
        ASSERT_TRUE(text.StartsWith(old + testCase.Between)) << testCase.Name << ": " << text;
        // Then the start record, alone on its line.
        auto rest = text.substr(old.size() + testCase.Between.size());
        // One line feed in the rest, found at its very end by the next check, means that the rest
        // is a single line. For plain text it also shows that the separator is not doubled when
        // the old text was cut.
        EXPECT_EQ(1, Count(rest, "\n")) << testCase.Name << ": " << text;
        EXPECT_TRUE(rest.EndsWith(testCase.RecordEnd + "\n")) << testCase.Name << ": " << text;
        EXPECT_EQ(1, Count(rest, "Logging started")) << testCase.Name << ": " << text;
    }
}

TEST_F(TFileLogWriterTest, CompressedFileOfAnotherFormatIsMovedAside)
{
    // Both methods must behave alike, because appending a compressed stream to plain text would
    // leave a file that neither a text reader nor a decompressor could read whole.
    for (TStringBuf method : {"gzip", "zstd"}) {
        TString path = Directory.File(Format("old.%v", method));
        WriteFile(path, "an old plain log line\n");
        // A name already taken is skipped.
        WriteFile(path + ".1", "taken\n");

        IFileLogWriterPtr writer;
        // The capture surrounds the construction because the old file is inspected and moved when
        // the writer opens its path.
        auto output = CaptureLoggedStderr([&] {
            // Here the settings are part of a format string, so the percent sign of %true is
            // doubled to come out once.
            writer = CreateWriter(path, Format("enable_compression=%%true;compression_method=%v", method));
        });
        // With ".1" taken, the first free name is ".2"; the message must name the file that was
        // really used.
        EXPECT_NE(TString::npos, output.find(Format("Log file in another format moved aside (FileName: %v, NewFileName: %v.2)", path, path)))
            << output;
        EXPECT_EQ("an old plain log line\n", ReadFile(path + ".2"));
        // The file that held the earlier name must not be overwritten by the move.
        EXPECT_EQ("taken\n", ReadFile(path + ".1"));

        WriteEvent(writer, "new text");
        writer->Flush();
        auto reader = method == "gzip" ? "gzip -dc" : "zstd -dcq";
        auto text = RunCommand(Format("%v '%v'", reader, path));
        ASSERT_EQ(0, text.ExitCode);
        // A new file: no separator, the start event first.
        EXPECT_EQ(1, Count(text.Output, "Logging started"));
        EXPECT_EQ(0, Count(text.Output, "\n\n"));
        EXPECT_EQ(1, Count(text.Output, "new text"));
    }
}

TEST_F(TFileLogWriterTest, DamagedZstdTailIsReportedInTheFile)
{
    TString path = Directory.File("damaged.zst");
    const TString compression = "enable_compression=%true;compression_method=zstd";
    {
        // The inner block ends the first writer, so the file is complete before its bytes are read
        // and a tail is added.
        auto writer = CreateWriter(path, compression);
        WriteEvent(writer, "kept event");
        writer->Flush();
    }
    auto kept = ReadFile(path);
    // "torn tail" is 4 + 1 + 4 = 9 bytes, the count that the notice must report. These bytes are
    // no zstd data, so the valid part ends where `kept` ends.
    WriteFile(path, kept + "torn tail");

    auto writer = CreateWriter(path, compression);
    WriteEvent(writer, "later event");
    writer->Flush();
    auto text = RunCommand(Format("zstd -dcq '%v'", path));
    // A clean exit shows that the bad tail was removed before anything was appended; otherwise the
    // decompressor would stop at it.
    ASSERT_EQ(0, text.ExitCode);
    auto notice = text.Output.find("Truncated 9 bytes due to zstd repair.\n\n");
    ASSERT_NE(TString::npos, notice) << text.Output;
    EXPECT_LT(text.Output.find("kept event"), notice);
    // Both runs wrote a start event, so the search goes from the end to get the second one. The
    // expected order is the kept event, the notice, the new start event, the later event.
    EXPECT_LT(notice, text.Output.rfind("Logging started"));
    EXPECT_LT(text.Output.rfind("Logging started"), text.Output.find("later event"));
}

// A file that cannot be opened disables the writer. A space check with enough space
// tries the open again; while it keeps failing the writer stays disabled, and the check
// after the cause is gone brings it back.
TEST_F(TFileLogWriterTest, FailedOpensKeepTheWriterDisabled)
{
    // Opening a directory for writing fails for any user, root included, so the failure does not
    // depend on permissions.
    TString path = Directory.File("is_a_directory");
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0755));

    IFileLogWriterPtr writer;
    auto output = CaptureLoggedStderr([&] {
        writer = CreateWriter(path);
        WriteEvent(writer, "dropped");
        writer->Flush();
    });
    // One message covers the opening, the write and the flush: once disabled, the writer drops
    // events without reporting each of them.
    EXPECT_EQ(1, Count(output, Format("Failed to open log file (FileName: %v)", path))) << output;

    output = CaptureLoggedStderr([&] {
        // With a minimum of 0 the space is enough, so the check goes on to the open, which still
        // fails because the directory is in place.
        writer->CheckSpace(0);
    });
    EXPECT_EQ(1, Count(output, "Failed to open log file")) << output;
    EXPECT_EQ(0, Count(output, "Log file enabled")) << output;

    ASSERT_EQ(0, ::rmdir(path.c_str()));
    // Still disabled: the event goes nowhere and nothing creates the file.
    WriteEvent(writer, "dropped too");
    writer->Flush();
    EXPECT_FALSE(std::filesystem::exists(path.c_str()));

    output = CaptureLoggedStderr([&] {
        // This is the first attempt to open the file since the directory was removed, and it both
        // creates the file and reports the writer as enabled.
        writer->CheckSpace(0);
    });
    EXPECT_EQ(1, Count(output, Format("Log file enabled: space check passed (FileName: %v)", path))) << output;
    WriteEvent(writer, "written");
    writer->Flush();
    auto text = ReadFile(path);
    // "dropped" is also the start of "dropped too", so this one count covers both events sent
    // while the writer was disabled.
    EXPECT_EQ(0, Count(text, "dropped"));
    EXPECT_EQ(1, Count(text, "written"));
}

TEST_F(TFileLogWriterTest, SpaceChecksDisableAndEnable)
{
    TString path = Directory.File("space.log");
    auto writer = CreateWriter(path);
    WriteEvent(writer, "before");

    auto output = CaptureLoggedStderr([&] {
        // No disk offers this many free bytes, so the check fails on any machine.
        writer->CheckSpace(std::numeric_limits<int64_t>::max());
        // Below the minimum again: no second message.
        writer->CheckSpace(std::numeric_limits<int64_t>::max());
    });
    // The name in this message is the directory that holds the file. The expected text stops
    // before the number, which differs from run to run.
    EXPECT_EQ(1, Count(output, Format("Log file disabled: not enough space available (FileName: %v, AvailableSpace: ", TString(Directory.Path()))))
        << output;
    // Closing wrote what was buffered.
    EXPECT_EQ(1, Count(ReadFile(path), "before"));
    WriteEvent(writer, "while disabled");

    output = CaptureLoggedStderr([&] {
        writer->CheckSpace(0);
        // The writer is already enabled by the call before, so this one must neither reopen the
        // file nor print a second message.
        writer->CheckSpace(0);
    });
    EXPECT_EQ(1, Count(output, "Log file enabled: space check passed")) << output;
    WriteEvent(writer, "after");
    writer->Flush();
    auto text = ReadFile(path);
    EXPECT_EQ(0, Count(text, "while disabled"));
    EXPECT_EQ(1, Count(text, "after"));
    // One start event comes from creating the file and one from enabling it again; extra
    // reopenings would raise the count.
    EXPECT_EQ(2, Count(text, "Logging started"));

    // Statistics that cannot be read disable the writer as well.
    TString lostPath = Directory.File("lost/lost.log");
    auto lostWriter = CreateWriter(lostPath);
    // The writer still has its file open, but the directory is gone, so asking for the free space
    // there fails even though the minimum is 0.
    std::filesystem::remove_all(Directory.File("lost").c_str());
    output = CaptureLoggedStderr([&] {
        lostWriter->CheckSpace(0);
    });
    EXPECT_EQ(1, Count(output, Format("Log file disabled: space check failed (FileName: %v)", lostPath))) << output;
}

TEST_F(TFileLogWriterTest, WriteErrorDisablesWithoutEndingTheProcess)
{
    IFileLogWriterPtr writer;
    auto output = CaptureLoggedStderr([&] {
        // On Linux this device opens normally and fails each write with "no space left", so the
        // error comes from writing and not from opening.
        writer = CreateWriter("/dev/full");
        WriteEvent(writer, "cannot be written");
        writer->Flush();
        // Disabled: nothing more is tried.
        WriteEvent(writer, "not tried");
        writer->Flush();
    });
    // A single message over two rounds of write and flush shows that the second round did not
    // reach the device.
    EXPECT_EQ(1, Count(output, "Disabled log file (FileName: /dev/full)")) << output;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
