/*
 * Feeds JSON descriptions and bare names to the creators and checks whether Init accepts them,
 * which backend comes out and what ToJson writes back. The table in Rows drives the main test:
 * each description is read, written out, built, and read again from its own output. Kind names
 * only the outermost backend, so a filter hides what it wraps. The other tests cover values that
 * throw, the order in which a composite reads its children, the factory's keys, and the fallback
 * to standard error, which runs in a child process so that its output can be captured.
 */
#include "composite.h"
#include "composite_creator.h"
#include "creators.h"
#include "file.h"
#include "filter.h"
#include "null.h"
#include "rotating_file.h"
#include "stream.h"
#include "sync_page_cache_file.h"
#include "test_helpers.h"
#include "thread.h"
#include "uninitialized_creator.h"

#include <util/generic/kexception.h>
#include <util/system/testing/run_child.h>

#include <gtest/gtest.h>

#include <functional>
#include <typeinfo>

using namespace NLoggerTesting;
using NJson::TJsonValue;

namespace {
// What a made backend is, from the outside in, as far as it can be seen.
std::string Kind(const TLogBackend* backend)
{
    // Must come before the typeid below, which throws std::bad_typeid when a null pointer is
    // dereferenced in it.
    if (!backend) {
        return "none";
    }
    // A filter is reported with its level and nothing about its inside: level 6 around a null
    // backend gives "filter(INFO)".
    if (auto* filter = dynamic_cast<const TFilteredLogBackend*>(backend)) {
        return "filter(" + ToString(filter->FiltrationLevel()) + ")";
    }
    // Holds pointers because std::type_info cannot be copied.
    const std::pair<const std::type_info*, const char*> kinds[] = {
        {&typeid(TNullLogBackend), "null"},
        {&typeid(TStreamLogBackend), "stream"},
        {&typeid(TFileLogBackend), "file"},
        {&typeid(TRotatingFileLogBackend), "rotating"},
        {&typeid(TSyncPageCacheFileLogBackend), "sync_page"},
        {&typeid(TCompositeLogBackend), "composite"},
        {&typeid(TOwningThreadedLogBackend), "thread"},
    };
    for (const auto& [type, name] : kinds) {
        // Compares the exact dynamic type, so a class derived from a listed one does not pass for
        // its base.
        if (typeid(*backend) == *type) {
            return name;
        }
    }
    // A type not listed gives the compiler's own name for it, which matches no expected kind but
    // shows up in the failure text.
    return typeid(*backend).name();
}

// One description with its expected outcome. With InitResult false, Kind and Json are not looked
// at; an empty Kind with InitResult true means that the JSON is checked but no backend is built.
struct TRow
{
    const char* Name;
    // Fills a fresh value. The directory is a parameter because each row gets its own at run time.
    std::function<void(TJsonValue&, const std::string& dir)> Describe;
    bool InitResult;
    std::string Kind; // of the made backend, when Init succeeds
    std::string Json; // ToJson, with "<dir>" for the scratch directory
};

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again. `from` must not be empty: an empty string is found at every position and the
    // loop would not end.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// 2^64 - 1 in the form JsonText gives it: unsigned numbers end in u, signed ones such as Facility
// do not. It has to stand before Rows, whose initializers use it.
const std::string MaxU64 = "18446744073709551615u";

// The expected JSON has its keys in byte order, whatever order Describe sets them in; that puts
// "LogLevel" before "LoggerType", as 'L' sorts before 'g'.
const TRow Rows[] = {
    {"no type", [](TJsonValue& v, auto&) { v.SetType(NJson::EJsonValueType::Map); }, true, "null",
        R"({"LoggerType":"null"})"},
    {"empty type", [](TJsonValue& v, auto&) { v["LoggerType"] = TJsonValue(TString()); }, true, "null",
        R"({"LoggerType":"null"})"},
    {"console", [](TJsonValue& v, auto&) { v["LoggerType"] = TJsonValue("console"); }, true, "stream",
        R"({"LoggerType":"cerr"})"},
    {"cout", [](TJsonValue& v, auto&) { v["LoggerType"] = TJsonValue("cout"); }, true, "stream",
        R"({"LoggerType":"cout"})"},
    {"/dev/null", [](TJsonValue& v, auto&) { v["LoggerType"] = TJsonValue("/dev/null"); }, true, "null",
        R"({"LoggerType":"null"})"},
    {"bare path", [](TJsonValue& v, auto& d) { v["LoggerType"] = TJsonValue(TString(d + "/a.log")); }, true,
        "file", R"({"LoggerType":"file","Path":"<dir>/a.log"})"},
    {"path key wins",
        [](TJsonValue& v, auto& d) {
            // The unknown type name first serves as the path, a.log; "Path" is read afterwards and
            // replaces it, so b.log is what remains.
            v["LoggerType"] = TJsonValue(TString(d + "/a.log"));
            v["Path"] = TJsonValue(TString(d + "/b.log"));
        },
        true, "file", R"({"LoggerType":"file","Path":"<dir>/b.log"})"},
    {"file without path", [](TJsonValue& v, auto&) { v["LoggerType"] = TJsonValue("file"); }, false, "", ""},
    {"file with empty path",
        [](TJsonValue& v, auto&) {
            v["LoggerType"] = TJsonValue("file");
            // A key that is present but empty ends like a missing one: the path stays empty and
            // Init returns false.
            v["Path"] = TJsonValue("");
        },
        false, "", ""},
    {"level by name",
        [](TJsonValue& v, auto&) {
            v["LoggerType"] = TJsonValue("null");
            v["LogLevel"] = TJsonValue("INFO");
        },
        true, "filter(INFO)", R"({"LogLevel":"INFO","LoggerType":"null"})"},
    {"level by number",
        [](TJsonValue& v, auto&) {
            v["LoggerType"] = TJsonValue("null");
            // The number 6 and the name INFO are the same level, and the name is what gets written
            // back.
            v["LogLevel"] = TJsonValue(6);
        },
        true, "filter(INFO)", R"({"LogLevel":"INFO","LoggerType":"null"})"},
    {"RESOURCES is no filter",
        [](TJsonValue& v, auto&) {
            v["LoggerType"] = TJsonValue("null");
            // This level adds no wrapper at all, so "LogLevel" is also absent from the JSON.
            v["LogLevel"] = TJsonValue("RESOURCES");
        },
        true, "null", R"({"LoggerType":"null"})"},
    {"8 is no filter",
        [](TJsonValue& v, auto&) {
            v["LoggerType"] = TJsonValue("cerr");
            // A number given as text is accepted too, and 8 has the same effect as RESOURCES.
            v["LogLevel"] = TJsonValue("8");
        },
        true, "stream", R"({"LoggerType":"cerr"})"},
    {"filter around thread",
        [](TJsonValue& v, auto&) {
            // The filter is the outer layer, so a record it drops never reaches the thread. The
            // queue length was not given and is still written back, as 0.
            v["LoggerType"] = TJsonValue("console");
            v["Threaded"] = TJsonValue(true);
            v["LogLevel"] = TJsonValue("WARNING");
        },
        true, "filter(WARNING)", R"({"LogLevel":"WARNING","LoggerType":"cerr","QueueLen":0u,"Threaded":true})"},
    {"thread with queue",
        [](TJsonValue& v, auto&) {
            v["LoggerType"] = TJsonValue("null");
            // The text "1" counts as true and comes back as a JSON boolean; the signed 10 comes
            // back unsigned.
            v["Threaded"] = TJsonValue("1");
            v["QueueLen"] = TJsonValue(10);
        },
        true, "thread", R"({"LoggerType":"null","QueueLen":10u,"Threaded":true})"},
    {"rotating defaults",
        [](TJsonValue& v, auto& d) {
            // Only the path is given, so the JSON shows the defaults: the largest possible size
            // and one rotated file.
            v["LoggerType"] = TJsonValue("rotating");
            v["Path"] = TJsonValue(TString(d + "/r.log"));
        },
        true, "rotating",
        R"({"LoggerType":"rotating","MaxSizeBytes":)" + MaxU64 + R"(,"Path":"<dir>/r.log","RotatedFilesCount":1u})"},
    {"rotating 32-bit count",
        [](TJsonValue& v, auto& d) {
            v["LoggerType"] = TJsonValue("rotating");
            v["Path"] = TJsonValue(TString(d + "/r.log"));
            v["MaxSizeBytes"] = TJsonValue(100);
            // 2^32 - 1 is the largest count that fits; the next number up is refused in
            // BadValuesThrowFromInit.
            v["RotatedFilesCount"] = TJsonValue(4294967295ul);
        },
        true, "rotating",
        R"({"LoggerType":"rotating","MaxSizeBytes":100u,"Path":"<dir>/r.log","RotatedFilesCount":4294967295u})"},
    {"sync_page defaults",
        [](TJsonValue& v, auto& d) {
            v["LoggerType"] = TJsonValue("sync_page");
            v["Path"] = TJsonValue(TString(d + "/p.log"));
        },
        true, "sync_page",
        R"({"LoggerType":"sync_page","MaxBufferSize":1048576u,"MaxPendingCacheSize":)" + MaxU64 +
            R"(,"Path":"<dir>/p.log"})"},
    {"system",
        [](TJsonValue& v, auto&) {
            // Kind is empty for this row, so only the keys are checked and no system backend is
            // made.
            v["LoggerType"] = TJsonValue("system");
            v["Ident"] = TJsonValue("me");
            v["Facility"] = TJsonValue(3);
            v["Flags"] = TJsonValue(2);
        },
        true, "", R"({"Facility":3,"Flags":2,"Ident":"me","LoggerType":"system"})"},
    {"empty composite", [](TJsonValue& v, auto&) { v["LoggerType"] = TJsonValue("composite"); }, true,
        "composite", R"({"LoggerType":"composite"})"},
    {"composite",
        [](TJsonValue& v, auto& d) {
            v["LoggerType"] = TJsonValue("composite");
            // Each element of "SubLogger" is a full description of its own, with its own level;
            // the bare path in the first one is written back as type "file" plus "Path".
            auto& first = v["SubLogger"].AppendValue(TJsonValue(NJson::EJsonValueType::Map));
            first["LoggerType"] = TJsonValue(TString(d + "/c.log"));
            first["LogLevel"] = TJsonValue("ERROR");
            v["SubLogger"].AppendValue(TJsonValue(NJson::EJsonValueType::Map))["LoggerType"] = TJsonValue("cerr");
        },
        true, "composite",
        R"({"LoggerType":"composite","SubLogger":[{"LogLevel":"ERROR","LoggerType":"file","Path":"<dir>/c.log"},{"LoggerType":"cerr"}]})"},
};
}

// Takes each row through Init, ToJson and CreateLogBackend, then gives the JSON to a second
// creator, which must produce the same text again.
TEST(TLogBackendCreator, Descriptions)
{
    for (const auto& row : Rows) {
        // A new directory for each row keeps the files made by one row from affecting the next.
        TScratchDir dir;
        TJsonValue description;
        row.Describe(description, dir.Path());
        TLogBackendCreatorUninitialized creator;
        // ASSERT rather than EXPECT, because the steps below only make sense when Init gave the
        // expected answer.
        ASSERT_EQ(creator.Init(TLogBackendCreatorInitContextJson(description)), row.InitResult) << row.Name;
        if (!row.InitResult) {
            continue;
        }
        TJsonValue json;
        creator.ToJson(json);
        // The scratch path is put back to "<dir>" so that the text can be compared with a
        // constant.
        EXPECT_EQ(Replace(JsonText(json), dir.Path(), "<dir>"), row.Json) << row.Name;
        if (!row.Kind.empty()) {
            THolder<TLogBackend> backend = creator.CreateLogBackend();
            EXPECT_EQ(Kind(backend.Get()), row.Kind) << row.Name;
        }

        // The description written back rebuilds the same chain.
        TLogBackendCreatorUninitialized again;
        ASSERT_TRUE(again.Init(TLogBackendCreatorInitContextJson(json))) << row.Name;
        TJsonValue json2;
        again.ToJson(json2);
        EXPECT_EQ(JsonText(json2), JsonText(json)) << row.Name;
    }
}

// A value that cannot be understood throws from Init, in contrast to a missing path, where Init
// returns false.
TEST(TLogBackendCreator, BadValuesThrowFromInit)
{
    const std::pair<const char*, std::function<void(TJsonValue&)>> rows[] = {
        {"lower-case level", [](TJsonValue& v) { v["LogLevel"] = TJsonValue("info"); }},
        {"threaded word", [](TJsonValue& v) { v["Threaded"] = TJsonValue("maybe"); }},
        {"queue length",
            [](TJsonValue& v) {
                v["Threaded"] = TJsonValue(true);
                v["QueueLen"] = TJsonValue("-1");
            }},
        {"max size",
            [](TJsonValue& v) {
                v["LoggerType"] = TJsonValue("rotating");
                // The path is never opened: Init is expected to throw, and no backend is created
                // here.
                v["Path"] = TJsonValue("/tmp/x");
                v["MaxSizeBytes"] = TJsonValue("ten");
            }},
        {"count above 32 bits",
            [](TJsonValue& v) {
                v["LoggerType"] = TJsonValue("rotating");
                v["Path"] = TJsonValue("/tmp/x");
                // 2^32 is one more than a 32-bit count can hold. It has to throw, as cutting it to
                // 32 bits would give 0.
                v["RotatedFilesCount"] = TJsonValue(4294967296ul);
            }},
        {"facility", [](TJsonValue& v) {
             v["LoggerType"] = TJsonValue("system");
             // Facility is read as a number, so a facility name is refused.
             v["Facility"] = TJsonValue("local0");
         }},
    };
    for (const auto& [name, describe] : rows) {
        TJsonValue description;
        describe(description);
        TLogBackendCreatorUninitialized creator;
        EXPECT_THROW(creator.Init(TLogBackendCreatorInitContextJson(description)), kexception) << name;
    }
}

// Level 9 passes Init as a number, but has no priority name, so the failure comes only when ToJson
// needs that name.
TEST(TLogBackendCreator, FilterWithoutNameCannotBeWritten)
{
    TJsonValue description;
    description["LogLevel"] = TJsonValue(9);
    TLogBackendCreatorUninitialized creator;
    ASSERT_TRUE(creator.Init(TLogBackendCreatorInitContextJson(description)));
    TJsonValue json;
    EXPECT_THROW(creator.ToJson(json), kexception);
    // Still usable: a level of 9 lets everything through.
    EXPECT_EQ(static_cast<int>(creator.CreateLogBackend()->FiltrationLevel()), 9);
}

namespace {
// A composite description whose sub-descriptions count their reads.
class TCountingContext : public ILogBackendCreator::IInitContext
{
public:
    // An index of -1 makes the root, which has only sub-descriptions; 0 and up stands for the
    // sub-description with that type. `reads` is borrowed: it must outlive the context and have a
    // slot for each type.
    TCountingContext(std::vector<std::string> types, std::vector<int>* reads, int index = -1)
        : Types_(std::move(types))
        , Reads_(reads)
        , Index_(index)
    {
    }

    bool GetValue(TStringBuf name, TString& value) const override
    {
        // The root returns before the counter, since -1 is no valid slot.
        if (Index_ < 0) {
            return false;
        }
        // Counts every lookup, also those for keys that are not found, so a count of 0 proves that
        // the description was not read at all.
        ++(*Reads_)[Index_];
        if (name == "LoggerType") {
            value = Types_[Index_];
            return true;
        }
        return false;
    }

    TVector<THolder<IInitContext>> GetSubContexts(TStringBuf name) const override
    {
        TVector<THolder<IInitContext>> result;
        if (Index_ < 0 && name == "SubLogger") {
            for (size_t i = 0; i < Types_.size(); ++i) {
                // The children share the caller's counters through the same pointer, so the test
                // can look at them after the contexts are gone.
                result.emplace_back(MakeHolder<TCountingContext>(Types_, Reads_, static_cast<int>(i)));
            }
        }
        return result;
    }

    using IInitContext::GetValue;

private:
    std::vector<std::string> Types_;
    std::vector<int>* Reads_;
    int Index_;
};
}

TEST(TLogBackendCreator, CompositeStopsAtTheFirstFailure)
{
    std::vector<int> reads(3, 0);
    TCompositeBackendCreator creator;
    // The middle description has type "file" and no "Path", so its Init returns false and the
    // third must stay unread.
    EXPECT_FALSE(creator.Init(TCountingContext({"null", "file", "null"}, &reads)));
    // The child that failed is counted as well: one good and one failed make 2.
    EXPECT_EQ(creator.ChildCount(), 2u);
    EXPECT_GT(reads[0], 0);
    EXPECT_GT(reads[1], 0);
    EXPECT_EQ(reads[2], 0);
    // Init only appends.
    std::vector<int> more(1, 0);
    // The result covers only the new description. The two earlier children stay, so the count goes
    // from 2 to 3.
    EXPECT_TRUE(creator.Init(TCountingContext({"null"}, &more)));
    EXPECT_EQ(creator.ChildCount(), 3u);
}

TEST(TLogBackendCreator, Registry)
{
    using TFactory = ILogBackendCreator::TFactory;
    // The empty name is a key too; it leads to TLogBackendCreatorUninitialized, as checked below.
    for (const char* name :
        {"composite", "file", "/dev/null", "null", "rotating", "cerr", "console", "cout", "sync_page", "system", ""}) {
        EXPECT_TRUE(TFactory::Has(name)) << name;
    }
    // Keys are case-sensitive.
    EXPECT_FALSE(TFactory::Has("File"));
    EXPECT_EQ(TFactory::Construct("nothing"), nullptr);
    THolder<ILogBackendCreator> empty = TFactory::MakeHolder("");
    EXPECT_NE(dynamic_cast<TLogBackendCreatorUninitialized*>(empty.Get()), nullptr);

    try {
        // A taken key throws instead of replacing the creator. FAIL returns from the test if
        // nothing is thrown.
        TFactory::Instance()->Register<TCompositeBackendCreator>("file");
        FAIL();
    } catch (const kexception& e) {
        EXPECT_NE(std::string(e.what()).find("Product with key file already registered"), std::string::npos);
    }
    // After the refused registration "file" must still give the file creator; a composite would
    // write a different type and no "Path".
    THolder<ILogBackendCreator> file = TFactory::MakeHolder("file");
    TJsonValue json;
    file->ToJson(json);
    EXPECT_EQ(JsonText(json), R"({"LoggerType":"file","Path":""})");
    try {
        TFactory::Instance()->Register<TCompositeBackendCreator>("x", nullptr);
        FAIL();
    } catch (const kexception& e) {
        EXPECT_NE(std::string(e.what()).find("Please specify non-null creator for x"), std::string::npos);
    }
    // The refused null creator must leave no entry behind.
    EXPECT_FALSE(TFactory::Has("x"));
}

// Both children of the composite fail to be made, one for its missing directory and one for its
// facility. Each is replaced on its own, so the composite itself survives with two backends that
// write to standard error.
TEST(TLogBackendCreator, FailedBackendFallsBackToStderrWithAWarning)
{
    // Without DBGOUT: the warning is not hidden.
    auto result = NTesting::RunInChild([] {
        unsetenv("DBGOUT");
        TJsonValue description;
        description["LoggerType"] = TJsonValue("composite");
        description["SubLogger"].AppendValue(TJsonValue(NJson::EJsonValueType::Map))["LoggerType"] =
            TJsonValue("/nonexistent/dir/a.log");
        auto& syslog = description["SubLogger"].AppendValue(TJsonValue(NJson::EJsonValueType::Map));
        syslog["LoggerType"] = TJsonValue("system");
        // Init accepts this facility; the refusal comes when the backend is made, which is what
        // the fallback needs.
        syslog["Facility"] = TJsonValue(9);
        TLogBackendCreatorUninitialized creator;
        if (!creator.Init(TLogBackendCreatorInitContextJson(description))) {
            // Leaves standard output empty, so the check for "composite" in the parent fails.
            return;
        }
        THolder<TLogBackend> backend = creator.CreateLogBackend();
        printf("%s", Kind(backend.Get()).c_str());
        const TString text = "|record|";
        backend->WriteData(TLogRecord(TLOG_INFO, text.data(), text.size()));
    });
    EXPECT_TRUE(result.Exited(0));
    EXPECT_EQ(result.Out, "composite");
    // One warning for each failed child, and below, the single record once from each replacement.
    EXPECT_EQ(result.CountInErr("Warning: "), 2u) << result.Err;
    EXPECT_EQ(result.CountInErr(". Use stderr instead.\n"), 2u) << result.Err;
    EXPECT_NE(result.Err.find("/nonexistent/dir/a.log"), std::string::npos) << result.Err;
    EXPECT_EQ(result.CountInErr("|record|"), 2u) << result.Err;
}

// The failure ends the process instead of throwing, hence EXPECT_DEATH. GoogleTest runs suites
// whose names end in DeathTest first, before other tests can start threads.
TEST(TLogBackendCreatorDeathTest, ToJsonOfAnUninitializedCreator)
{
    TLogBackendCreatorUninitialized creator;
    TJsonValue json;
    EXPECT_DEATH(creator.ToJson(json), "Serialization off uninitialized LogBackendCreator");
}

TEST(CreateLogBackend, ByName)
{
    TScratchDir dir;
    const std::pair<std::string, std::string> rows[] = {
        {"", "null"},
        {"null", "null"},
        {"cerr", "stream"},
        {"console", "stream"},
        {dir.File("x.log"), "file"},
    };
    for (const auto& [name, kind] : rows) {
        // TLOG_RESOURCES adds no filter, so Kind sees the named backend itself.
        EXPECT_EQ(Kind(CreateLogBackend(TString(name), TLOG_RESOURCES, false).Get()), kind) << name;
    }
    // With a level the filter is outermost and hides the thread; the next line leaves the level
    // out to make the thread visible.
    EXPECT_EQ(Kind(CreateLogBackend("null", TLOG_DEBUG, true).Get()), "filter(DEBUG)");
    EXPECT_EQ(Kind(CreateLogBackend("null", TLOG_RESOURCES, true).Get()), "thread");
}
