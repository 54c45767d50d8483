/*
 * Checks the exact text that the two log formatters produce, by formatting hand-built events into
 * a string and comparing fields, escapes, cuts and key order. The fixture supplies a category, an
 * event with few fields set and a Format helper that also checks the reported size of every record
 * it makes. Since the time of an event varies, plain lines are compared without their date, and
 * structured ones by pattern or after parsing. A separate test compares the cached date formatter
 * with the C library.
 */
#include <zr/zr/core/logging/formatter.h>
#include <zr/zr/core/logging/pattern.h>

#include <zr/zr/core/json/config.h>
#include <zr/zr/core/ktree/fluent.h>
#include <zr/zr/core/ktree/kson_serializable_test_helpers.h>

#include <library/cpp/zr/cpu_clock/clock.h>

#include <util/stream/str.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

namespace NZR::NLogging {
namespace {

////////////////////////////////////////////////////////////////////////////////

class TFormatterTest
    : public ::testing::Test
{
protected:
    TLoggingCategory Category;

    TFormatterTest()
    {
        Category.Name = "Cat";
    }

    // Thread, fiber, trace and source stay at their defaults, so a test sets only what it wants to
    // see. The category is pointed to, so the event must not outlive the fixture.
    TLogEvent MakeEvent(TStringBuf message, ELogLevel level = ELogLevel::Warning)
    {
        TLogEvent event;
        event.Category = &Category;
        event.Level = level;
        event.Message = TSharedRef::FromString(TString(message));
        event.Instant = GetCpuInstant();
        return event;
    }

    // Inside the fixture this name hides the library's Format for strings. Every record made
    // through it also proves that WriteFormatted returned the number of bytes it really wrote.
    static TString Format(const ILogFormatter& formatter, const TLogEvent& event)
    {
        TStringStream output;
        auto written = formatter.WriteFormatted(&output, event);
        EXPECT_EQ(static_cast<int64_t>(output.Str().size()), written);
        return TString(output.Str());
    }

    // The line without its date and time.
    static TString Tail(const TString& line)
    {
        static const std::regex Prefix("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{6}\t");
        EXPECT_TRUE(std::regex_search(line.c_str(), Prefix)) << line;
        // The prefix has a fixed width: 10 for the date, a space, 8 for the time, a comma, 6 for
        // the microseconds and a TAB make 27. The pattern above has just confirmed this shape.
        return line.substr(27);
    }
};

TEST_F(TFormatterTest, PlainTextFields)
{
    struct TCase
    {
        TString Name;
        // Applied to an event that MakeEvent has already filled, so a case can add fields or
        // replace the ones set there.
        std::function<void(TLogEvent&)> Setup;
        bool SourceLocation;
        TString ExpectedTail;
    };
    // The expected text begins at the level letter, right after the date. The first case sets both
    // a thread name and a thread id to show that only the name is printed.
    const std::vector<TCase> cases = {
        {"Named", [](TLogEvent& event) {
             ::memcpy(event.ThreadName.Buffer, "Worker", 6);
             event.ThreadName.Length = 6;
             event.ThreadId = 0xabc;
             event.FiberId = 0x1f;
             // Four different parts make their order visible: the text form runs from the last
             // part to the first, 4-3-2-1.
             event.TraceId = TGuid(1u, 2u, 3u, 4u);
         },
            false, "W\tCat\tline\tWorker\t1f\t4-3-2-1\n"},
        {"ThreadIdOnly", [](TLogEvent& event) { event.ThreadId = 0xabc; }, false, "W\tCat\tline\tabc\t\t\n"},
        {"Nothing", [](TLogEvent&) {}, false, "W\tCat\tline\t\t\t\n"},
        {"EmptyMessage", [](TLogEvent& event) { event.Message = {}; }, false, "W\tCat\t\t\t\t\n"},
        {"SixteenByteName", [](TLogEvent& event) {
             ::memcpy(event.ThreadName.Buffer, "SixteenBytesName", 16);
             // No terminating zero is copied, so the formatter has to go by Length to find the end
             // of the name.
             event.ThreadName.Length = 16;
         },
            false, "W\tCat\tline\tSixteenBytesName\t\t\n"},
        {"Source", [](TLogEvent& event) {
             event.SourceFile = "dir/sub/writer.cpp";
             event.SourceLine = 42;
         },
            true, "W\tCat\tline\t\t\t\twriter.cpp:42\n"},
        {"SourceWithoutSlash", [](TLogEvent& event) {
             event.SourceFile = "writer.cpp";
             event.SourceLine = 7;
         },
            true, "W\tCat\tline\t\t\t\twriter.cpp:7\n"},
        {"NoSource", [](TLogEvent&) {}, true, "W\tCat\tline\t\t\t\t\n"},
        // The other text fields are escaped like the message.
        {"EscapedFields", [&](TLogEvent& event) {
             // The event keeps only a pointer, and it is used after this lambda has returned, so
             // the category must outlast the call.
             static TLoggingCategory category;
             category.Name = "Ca\tt\n";
             event.Category = &category;
             ::memcpy(event.ThreadName.Buffer, "T\x01", 2);
             event.ThreadName.Length = 2;
             // The directory is dropped first and the rest escaped afterwards: "a/b<TAB>c.cpp"
             // becomes "b\tc.cpp" with a backslash and a letter.
             event.SourceFile = "a/b\tc.cpp";
             event.SourceLine = 3;
         },
            true, "W\tCa\\tt\\n\tline\tT\\x01\t\t\tb\\tc.cpp:3\n"},
    };
    for (const auto& testCase : cases) {
        // A new formatter for each case, because the source column is fixed at construction.
        TPlainTextLogFormatter formatter(/*enableSystemMessages*/ true, testCase.SourceLocation);
        auto event = MakeEvent("line");
        testCase.Setup(event);
        auto line = Format(formatter, event);
        EXPECT_EQ(testCase.ExpectedTail, Tail(line)) << testCase.Name;
        // Escaped TABs are no longer TAB bytes, so the number of columns holds even in the case
        // whose category and file name contain one.
        EXPECT_EQ(testCase.SourceLocation ? 7 : 6, std::count(line.begin(), line.end(), '\t')) << testCase.Name;
    }
}

TEST_F(TFormatterTest, LevelLetters)
{
    TPlainTextLogFormatter formatter;
    TString letters;
    // The range goes one step beyond the named levels at both ends; 0 and 8 are expected to give
    // "?" instead of reading outside the table of letters.
    for (int level = 0; level <= 8; ++level) {
        // The level is the first character after the date, so index 0 of the tail is enough.
        letters += Tail(Format(formatter, MakeEvent("x", static_cast<ELogLevel>(level))))[0];
    }
    EXPECT_EQ("?TDIWEAF?", letters);
}

TEST_F(TFormatterTest, MessageEscaping)
{
    struct TCase
    {
        TString Message;
        TString Expected;
    };
    // A backslash lies inside the printable range and passes unchanged. The string with the zero
    // byte is built with an explicit length of 4, as it would otherwise end after its first
    // character. In the last case the byte to escape is the 16th, so the first block is not wholly
    // printable and must not be copied as it is.
    const std::vector<TCase> cases = {
        {"a\tb", "a\\tb"},
        {"a\nb", "a\\nb"},
        {"back\\slash", "back\\slash"},
        {TString("\r\x00\x7f\x1f", 4), "\\x0d\\x00\\x7f\\x1f"},
        {"\xc3\xa9", "\\xc3\\xa9"},
        // A whole block of 16 printable bytes is copied, the rest escaped byte by byte.
        {"0123456789abcdef\t", "0123456789abcdef\\t"},
        {"0123456789abcde\x01-", "0123456789abcde\\x01-"},
    };
    TPlainTextLogFormatter formatter;
    for (const auto& testCase : cases) {
        // One formatter serves all cases, which also shows that nothing of an earlier line is left
        // in the reused buffer.
        auto tail = Tail(Format(formatter, MakeEvent(testCase.Message)));
        EXPECT_EQ("W\tCat\t" + testCase.Expected + "\t\t\t\n", tail);
    }
}

TEST_F(TFormatterTest, LongLinesAreCutAndKeepTheirLineFeed)
{
    // The source column is enabled to show that a cut message still leaves room for the fields
    // behind it.
    TPlainTextLogFormatter formatter(/*enableSystemMessages*/ true, /*enableSourceLocation*/ true);
    constexpr TStringBuf Marker = "...<message truncated>";

    // Printable text: cut after a whole 16-byte block, once, with the fields after it.
    auto event = MakeEvent(TString(200'000, 'm'));
    event.SourceFile = "file.cpp";
    event.SourceLine = 1;
    auto line = Format(formatter, event);
    // The message alone has 200,000 bytes, so the line can only meet this limit if the message was
    // cut.
    ASSERT_LE(line.size(), 65'536u);
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
    EXPECT_EQ('\n', line.back());
    auto markerAt = line.find(Marker);
    ASSERT_NE(TString::npos, markerAt);
    EXPECT_EQ(TString::npos, line.find(Marker, markerAt + 1));
    // The message starts right after the category's TAB, and "Cat" plus the TAB is 4 characters.
    auto messageStart = line.find("Cat\t") + 4;
    // Printable text is copied in blocks of 16 bytes, so the cut falls on a multiple of 16 counted
    // from the start of the message, not of the line.
    EXPECT_EQ(0u, (markerAt - messageStart) % 16);
    // The four TABs after the marker open the thread, fiber, trace and source columns, of which
    // only the last is filled here.
    EXPECT_TRUE(TStringBuf(line).EndsWith(TString(Marker) + "\t\t\t\tfile.cpp:1\n")) << line.substr(line.size() - 100);

    // A message that fits is never marked, whatever its length modulo 16.
    auto fitting = Format(formatter, MakeEvent(TString(1000 + 7, 'f')));
    EXPECT_EQ(TString::npos, fitting.find(Marker));

    // Escaped bytes grow fourfold; fields other than the message are not cut by a marker
    // but at the end of the line, and the line feed is written whatever fills the line.
    TLoggingCategory longCategory;
    // Each of these bytes is written as four characters, so the category would need 280,000 and
    // fills the line before the message is reached.
    longCategory.Name = TString(70'000, '\x01');
    auto full = MakeEvent(TString(70'000, '\x02'));
    full.Category = &longCategory;
    line = Format(formatter, full);
    // The line is exactly full: 65,535 bytes of text and the line feed in the byte kept for it.
    EXPECT_EQ(65'536u, line.size());
    EXPECT_EQ('\n', line.back());
    EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n'));
}

TEST_F(TFormatterTest, SystemEventsAndSeparator)
{
    TPlainTextLogFormatter enabled;
    TPlainTextLogFormatter disabled(/*enableSystemMessages*/ false);

    TStringStream start;
    enabled.WriteLogStartEvent(&start);
    // The date is matched loosely as two words, and the values may hold anything, since they
    // depend on the build. The three TABs at the end are the empty thread, fiber and trace
    // columns.
    std::regex startLine("^\\S+ \\S+\tI\tLogging\tLogging started \\(Version: .+, BuildHost: .*, BuildTime: .*\\)\t\t\t\n$");
    EXPECT_TRUE(std::regex_match(start.Str().c_str(), startLine)) << start.Str();

    TStringStream skipped;
    enabled.WriteLogSkippedEvent(&skipped, 12, "writer");
    EXPECT_NE(TString::npos, skipped.Str().find("\tI\tLogging\tSkipped log records in last second (Count: 12, SkippedBy: writer)\t"));

    // One stream collects both calls, so a single comparison shows that neither system event was
    // written.
    TStringStream nothing;
    disabled.WriteLogStartEvent(&nothing);
    disabled.WriteLogSkippedEvent(&nothing, 1, "writer");
    EXPECT_EQ("", nothing.Str());

    TStringStream separator;
    // The formatter without system messages is used on purpose: the separator must be written all
    // the same.
    disabled.WriteLogReopenSeparator(&separator);
    EXPECT_EQ("\n", separator.Str());

    // With a null stream the call must do nothing and report 0 bytes.
    EXPECT_EQ(0, enabled.WriteFormatted(nullptr, MakeEvent("x")));
}

// The expected date comes from localtime_r and strftime, so it follows the same local time zone as
// the formatter but is computed independently of it.
TEST(TPatternTest, DatesAgreeWithTheCLibrary)
{
    // One formatter is used for all instants, so a cached date that was not renewed when the
    // second changed would show up as a mismatch.
    TCachingDateFormatter cached;
    for (uint64_t seconds : {0ULL, 951782400ULL, 1700000000ULL, 4102444799ULL}) {
        // Four fractions share each second, which makes the formatter reuse its date while the
        // digits after the comma change.
        for (uint64_t micros : {0ULL, 7ULL, 123456ULL, 999999ULL}) {
            auto instant = TInstant::MicroSeconds(seconds * 1'000'000 + micros);
            time_t time = static_cast<time_t>(seconds);
            struct tm local;
            ::localtime_r(&time, &local);
            char expected[64];
            auto length = ::strftime(expected, sizeof(expected), "%Y-%m-%d %H:%M:%S", &local);
            auto date = TString(expected, length);

            TRawFormatter<64> withMicros;
            cached.Format(&withMicros, instant, /*printMicroseconds*/ true);
            // This test does not use the fixture, so Format is the library function here. The
            // fraction is padded to six digits: 7 gives ",000007".
            EXPECT_EQ(date + Format(",%06d", static_cast<int>(micros)), withMicros.GetBuffer());

            TRawFormatter<64> withMillis;
            cached.Format(&withMillis, instant, /*printMicroseconds*/ false);
            // Milliseconds are cut, not rounded: 999,999 gives ",999" and does not carry into the
            // next second, and 7 gives ",000".
            EXPECT_EQ(date + Format(",%03d", static_cast<int>(micros / 1000)), withMillis.GetBuffer());
        }
    }
}

////////////////////////////////////////////////////////////////////////////////

TEST_F(TFormatterTest, StructuredKsonRecords)
{
    THashMap<TString, NKTree::INodePtr> commonFields;
    // A single common field, because the order of several in a hash map would not be predictable.
    commonFields["host"] = NKTree::NTesting::Build("\"h1\"");
    TStructuredLogFormatter formatter(ELogFormat::Kson, std::move(commonFields));

    // The message is set only to show that it does not reach the record, which is built from the
    // structured payload.
    auto event = MakeEvent("ignored", ELogLevel::Info);
    event.Family = ELogFamily::Structured;
    event.StructuredMessage = NKTree::BuildKsonStringFluently<NKson::EKsonType::MapFragment>()
                                  .Item("a")
                                  .Value(1)
                                  .Finish();
    auto record = Format(formatter, event);

    ASSERT_TRUE(TStringBuf(record).EndsWith(";\n")) << record;
    // Removing the ";" and the line feed leaves one complete map that the parser accepts as a
    // node.
    auto node = NKTree::NTesting::Build(TStringBuf(record).Chop(2));
    auto map = node->AsMap();
    // Common fields first, then the payload, then the fixed keys.
    size_t previous = 0;
    // The order is checked on the raw text, since the parsed map does not have to preserve it.
    // Each key is searched with its quotes and equals sign, so a value with the same letters is
    // not taken for it.
    for (TStringBuf key : {"\"host\"=", "\"a\"=", "\"instant\"=", "\"level\"=", "\"category\"="}) {
        auto position = record.find(key);
        ASSERT_NE(TString::npos, position) << key << " in " << record;
        EXPECT_LE(previous, position) << key << " in " << record;
        previous = position;
    }
    // Five children are host, a, instant, level and category; a sixth would mean that something
    // else, such as the plain message, had been written.
    EXPECT_EQ(5u, map->GetChildren().size());
    EXPECT_EQ("h1", map->GetChildOrThrow("host")->AsString()->GetValue());
    EXPECT_EQ(1, map->GetChildOrThrow("a")->AsInt64()->GetValue());
    EXPECT_EQ("info", map->GetChildOrThrow("level")->AsString()->GetValue());
    EXPECT_EQ("Cat", map->GetChildOrThrow("category")->AsString()->GetValue());
    // Three digits after the comma, where the plain lines have six.
    std::regex instant("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3}$");
    auto instantText = map->GetChildOrThrow("instant")->AsString()->GetValue();
    EXPECT_TRUE(std::regex_match(instantText.c_str(), instant)) << instantText;

    // System events get the common fields too; the separator is empty.
    TStringStream start;
    formatter.WriteLogStartEvent(&start);
    EXPECT_NE(TString::npos, start.Str().find("\"message\"=\"Logging started\"")) << start.Str();
    // The common field has to precede the payload in system records as in ordinary ones.
    EXPECT_LT(start.Str().find("\"host\""), start.Str().find("\"message\""));
    TStringStream skipped;
    formatter.WriteLogSkippedEvent(&skipped, 3, "w");
    EXPECT_NE(TString::npos, skipped.Str().find("\"events_skipped\"=3")) << skipped.Str();
    TStringStream separator;
    formatter.WriteLogReopenSeparator(&separator);
    EXPECT_EQ("", separator.Str());

    TStructuredLogFormatter silent(ELogFormat::Kson, {}, /*enableSystemMessages*/ false);
    TStringStream nothing;
    silent.WriteLogStartEvent(&nothing);
    silent.WriteLogSkippedEvent(&nothing, 3, "w");
    EXPECT_EQ("", nothing.Str());
    // The stream is null and the event is valid, so the result of 0 is due to the stream alone.
    EXPECT_EQ(0, silent.WriteFormatted(nullptr, event));
}

TEST_F(TFormatterTest, StructuredJsonRecords)
{
    auto event = MakeEvent("ignored", ELogLevel::Error);
    event.Family = ELogFamily::Structured;
    // The second value holds a TAB and a quote, the characters that JSON requires to be escaped
    // inside a string.
    event.StructuredMessage = NKTree::BuildKsonStringFluently<NKson::EKsonType::MapFragment>()
                                  .Item("a")
                                  .Value(1)
                                  .Item("text")
                                  .Value("tab\tquote\"")
                                  .Finish();

    TStructuredLogFormatter formatter(ELogFormat::Json, {});
    auto record = Format(formatter, event);
    // The whole record is matched, from the opening brace to the line feed, so an extra key or
    // space would fail. The fourfold backslashes stand for one backslash in the output, after both
    // the C++ literal and the pattern have been read.
    std::regex expected(
        "^\\{\"a\":1,\"text\":\"tab\\\\tquote\\\\\"\",\"instant\":\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3}\","
        "\"level\":\"error\",\"category\":\"Cat\"\\}\n$");
    EXPECT_TRUE(std::regex_match(record.c_str(), expected)) << record;

    // The writer's JSON options apply: here, pretty output.
    auto pretty = New<NJson::TJsonFormatConfig>();
    pretty->Format = NJson::EJsonFormat::Pretty;
    TStructuredLogFormatter prettyFormatter(ELogFormat::Json, {}, true, pretty);
    auto prettyRecord = Format(prettyFormatter, event);
    // A compact record has just one line feed, at its end. The pretty one is only required to have
    // more than three, so the check does not depend on its exact layout.
    EXPECT_GT(std::count(prettyRecord.begin(), prettyRecord.end(), '\n'), 3) << prettyRecord;

    // A skipped-records record: its items, then the fixed keys.
    TStringStream skipped;
    // The formatter has no common fields, so the payload can be expected right after the opening
    // brace. The time in the middle varies, so the start and the end of the record are compared
    // separately.
    formatter.WriteLogSkippedEvent(&skipped, 4, "writer");
    EXPECT_TRUE(TStringBuf(skipped.Str()).StartsWith("{\"message\":\"Events skipped\",\"skipped_by\":\"writer\",\"events_skipped\":4,\"instant\":"))
        << skipped.Str();
    EXPECT_TRUE(TStringBuf(skipped.Str()).EndsWith("\"level\":\"info\",\"category\":\"Logging\"}\n")) << skipped.Str();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace
} // namespace NZR::NLogging
