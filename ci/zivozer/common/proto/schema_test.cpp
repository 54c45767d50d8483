/*
 * Checks the ci messages against literal expectations: descriptors against signature strings,
 * serialized messages against exact bytes, and their JSON against exact text. Values are either
 * built through setters or parsed from handwritten bytes, which also covers input that setters
 * cannot produce, such as reserved fields, partial map entries and invalid UTF-8. The last test
 * feeds text-format cases to the native code and to Python and requires equal descriptors and
 * equal bytes. The tests share no messages; the one shared state is the list of captured log
 * lines, which TLogCapture clears when it is constructed.
 */
#include <ci/zivozer/common/proto/drovik.pb.h>
#include <ci/zivozer/common/proto/service.pb.h>

#include <library/cpp/protobuf/testing/json_sink.h>
#include <library/cpp/protobuf/testing/python_mirror.h>
#include <library/cpp/protobuf/testing/schema_signature.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

// The deprecated fields are exercised on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
using google::protobuf::DescriptorPool;
using NProtoBufTesting::Json;

// Serializes with map entries sorted by key, so messages with maps can be compared with fixed
// bytes. Plain serialization follows the map's own order, which is not specified.
std::string Deterministic(const google::protobuf::Message& message)
{
    std::string bytes;
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
    // The coded stream takes buffer space ahead of what it writes, and that space is already part
    // of the string. Trim gives the unused tail back; it has to run before the return, because the
    // stream's destructor would come too late for the returned value.
    coded.Trim();
    return bytes;
}

// Collects the protobuf runtime's log lines while alive.
class TLogCapture
{
public:
    // Starts from an empty list, since the lines outlive each capture. Captures must therefore not
    // be nested if the outer one still needs its lines.
    TLogCapture()
    {
        Lines().clear();
        Previous_ = google::protobuf::SetLogHandler(&Handle);
    }
    ~TLogCapture()
    {
        google::protobuf::SetLogHandler(Previous_);
    }
    // The list is static because the log handler is a plain function pointer and has no object to
    // store lines in. It is not locked, so the code under capture should log from one thread.
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }

private:
    // Level, source file and line are ignored; the tests look at the message text alone.
    static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message)
    {
        Lines().push_back(message);
    }
    // The handler that was active before the capture, put back by the destructor.
    google::protobuf::LogHandler* Previous_;
};

TEST(TCiSchema, Messages)
{
    // The whole list is compared, so adding, removing or reordering a message in this file fails
    // here. DrovikResource is absent because it comes from the other proto file.
    EXPECT_EQ(NProtoBufTesting::MessageNames(ci::ZivozerContext::descriptor()->file()),
        "ci.JobInstanceId; ci.OrvRevision; ci.Commit; ci.CommitOffset; ci.ZivozerContext; ci.Version; "
        "ci.ReleaseVscInfo; ci.ConfigInfo; ci.ZivozerProgress; ci.LaunchPullRequestInfo; ci.PullRequest; "
        "ci.PullRequestDiffSet; ci.PullRequestVcsInfo; ci.PullRequestMergeRequirementId; "
        "ci.PullRequestIssue; ci.GetCommitsRequest; ci.GetCommitsResponse; ci.TimelineCommit; ci.Release");
    struct TRow
    {
        const char* Name;
        const char* Signature;
    };
    // Fields are listed in declaration order, not by number: in ZivozerContext target_revision = 3
    // stands before previous_revision = 2. JSON output follows the same declaration order, while
    // the wire follows the numbers, so moving a field in the proto changes the JSON even if its
    // number stays.
    const TRow rows[] = {
        {"ci.Commit",
            "ci.OrvRevision revision = 1; google.protobuf.Timestamp date = 2; repeated string issues = 3; "
            "string message = 4; string author = 5; int32 pull_request_id = 6"},
        {"ci.ZivozerContext",
            "ci.JobInstanceId job_instance_id = 1; ci.OrvRevision target_revision = 3; ci.Commit target_commit = 16; "
            "string branch = 13; string secret_uid = 4; ci.ConfigInfo config_info = 6; "
            "ci.LaunchPullRequestInfo launch_pull_request_info = 8; string flow_triggered_by = 9; "
            "string ci_url = 10; string ci_job_url = 17; string title = 12; ci.Version version_info = 14; "
            "ci.ZivozerContext.FlowType flow_type = 15; ci.Version rollback_to_version = 18; "
            "string job_triggered_by = 19; google.protobuf.Timestamp job_triggered_at = 20; "
            "google.protobuf.Timestamp job_started_at = 22; google.protobuf.Timestamp flow_started_at = 21; "
            "ci.OrvRevision previous_revision = 2; ci.ReleaseVscInfo release_vsc_info = 5 [deprecated]; "
            "int32 launch_number = 7 [deprecated]; string version = 11 [deprecated]"},
        {"ci.ReleaseVscInfo", "ci.OrvRevision previous_release_revision = 5"},
        {"ci.ConfigInfo", "string path = 1 [deprecated]; string dir = 2; string id = 3"},
        {"ci.ZivozerProgress",
            "ci.JobInstanceId job_instance_id = 1; float progress = 2; string text = 3; string id = 5; "
            "string module = 6; string url = 7; ci.ZivozerProgress.Status status = 8; ci.CiEnv ci_env = 9"},
        {"ci.PullRequestVcsInfo",
            "string merge_revision_hash = 1; string upstream_revision_hash = 2; string upstream_branch = 3; "
            "string feature_revision_hash = 4; google.protobuf.StringValue feature_branch = 5"},
        {"ci.LaunchPullRequestInfo",
            "ci.PullRequest pull_request = 1; ci.PullRequestDiffSet diff_set = 2; ci.PullRequestVcsInfo vcs_info = 3; "
            "ci.PullRequestMergeRequirementId merge_requirement_id = 4; repeated ci.PullRequestIssue issues = 5; "
            "repeated string labels = 6"},
        {"ci.GetCommitsRequest",
            "string flow_launch_id = 1; ci.GetCommitsRequest.Type type = 4; ci.CommitOffset offset = 2; "
            "int32 limit = 3; ci.CiEnv ci_env = 5"},
        {"ci.GetCommitsResponse",
            "repeated ci.Commit commits = 1 [deprecated]; repeated ci.TimelineCommit timeline_commits = 3; "
            "ci.CommitOffset next = 2"},
        {"ci.DrovikResource", "int64 id = 1; string type = 2; int64 task_id = 3; map<string, string> attributes = 4"},
    };
    for (const TRow& row : rows) {
        const auto* descriptor = DescriptorPool::generated_pool()->FindMessageTypeByName(row.Name);
        // A missing message must stop the test here, since the next line would pass a null
        // descriptor on.
        ASSERT_NE(descriptor, nullptr) << row.Name;
        EXPECT_EQ(NProtoBufTesting::MessageSignature(descriptor), row.Signature) << row.Name;
    }
    EXPECT_EQ(NProtoBufTesting::EnumSignature(ci::CiEnv_descriptor()), "CI_STABLE = 0; CI_TESTING = 1");
    EXPECT_EQ(NProtoBufTesting::EnumSignature(ci::ZivozerContext_FlowType_descriptor()),
        "DEFAULT = 0; HOTFIX = 1; ROLLBACK = 2");
    EXPECT_EQ(NProtoBufTesting::EnumSignature(ci::ZivozerProgress_Status_descriptor()),
        "RUNNING = 0; FAILED = 1; SUCCESSFUL = 2");
    EXPECT_EQ(NProtoBufTesting::EnumSignature(ci::GetCommitsRequest_Type_descriptor()),
        "FROM_PREVIOUS_STABLE = 0; FROM_PREVIOUS_ACTIVE = 1");

    const auto* progress = ci::ZivozerProgress::descriptor();
    // Guards the index 0 below. The end of a message's reserved range is exclusive, so 4 to 5
    // means the single number 4.
    ASSERT_EQ(progress->reserved_range_count(), 1);
    EXPECT_EQ(progress->reserved_range(0)->start, 4);
    EXPECT_EQ(progress->reserved_range(0)->end, 5);

    const auto* file = ci::ZivozerContext::descriptor()->file();
    ASSERT_EQ(file->dependency_count(), 3);
    EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/descriptor.proto");
    EXPECT_EQ(file->dependency(1)->name(), "google/protobuf/wrappers.proto");
    EXPECT_EQ(file->dependency(2)->name(), "google/protobuf/timestamp.proto");
    // Counts file-level enums, here CiEnv. FlowType, Status and Type are nested in messages and do
    // not count.
    EXPECT_EQ(file->enum_type_count(), 1);
    EXPECT_EQ(file->service_count(), 0);
}

TEST(TCiMessages, WireAndJson)
{
    // The messages have different types, so each row hides its message behind two functions and
    // one loop can check them all.
    struct TRow
    {
        std::function<std::string()> Serialize;
        std::function<std::string()> Print;
        std::string Wire;
        std::string Json;
    };
    // The message is taken by value and copied into both lambdas, so a row keeps its state
    // independently of the variable it was made from.
    auto row = [](auto message, std::string wire, std::string json) {
        return TRow{[message] { return message.SerializeAsString(); }, [message] { return Json(message); },
            std::move(wire), std::move(json)};
    };

    ci::ZivozerContext targetCommit;
    // Calling the mutable accessor is enough to make a submessage present. Being empty, it is
    // written as a tag and a zero length: field 16 gives 16 * 8 + 2 = 130, which takes two varint
    // bytes, 82 01, followed by 00.
    targetCommit.mutable_target_commit();
    ci::ZivozerContext hotfix;
    hotfix.set_flow_type(ci::ZivozerContext::HOTFIX);
    ci::ZivozerContext revisions;
    // Shows the two orders side by side: on the wire previous_revision (field 2, tag 12) comes
    // before target_revision (field 3, tag 1a), while the JSON prints target_revision first.
    revisions.mutable_previous_revision()->set_number(1);
    revisions.mutable_target_revision()->set_number(2);
    ci::ZivozerContext deprecated;
    // The setters run in a mixed order, but the bytes come out by field number: 2, 5, 7, 11, 13.
    // The order of assignment leaves no trace.
    deprecated.set_version("1.0");
    deprecated.set_launch_number(3);
    deprecated.mutable_release_vsc_info()->mutable_previous_release_revision();
    deprecated.mutable_previous_revision();
    deprecated.set_branch("trunk");
    ci::ZivozerContext reader;
    reader.mutable_config_info()->set_dir("ostrane/ops");
    reader.mutable_target_revision()->set_number(123);
    reader.mutable_target_revision()->set_hash("ab");
    reader.set_secret_uid("sec-1");
    reader.set_flow_triggered_by("robot");
    reader.set_branch("trunk");
    // Field 22 needs a two-byte tag: 22 * 8 + 2 = 178, written b2 01.
    reader.mutable_job_started_at()->set_seconds(1);
    ci::ReleaseVscInfo release;
    release.mutable_previous_release_revision();
    ci::ZivozerProgress running;
    // RUNNING is 0, the proto3 default, and the field has no presence, so setting it gives the
    // same empty output as not touching it.
    running.set_status(ci::ZivozerProgress::RUNNING);
    ci::ZivozerProgress negativeZero;
    // The tag 15 is 2 * 8 + 5, field 2 as a 32-bit value. Its bytes are little-endian, so the sign
    // bit shows up in the last one as 80.
    negativeZero.set_progress(-0.0f);
    ci::ZivozerProgress nan;
    // NaN is not equal to itself, so a comparison of the floats would fail; comparing bytes and
    // text works.
    nan.set_progress(std::nanf(""));
    ci::ZivozerProgress tenth;
    // 0.1 has no exact float form. The nearest float is 3dcccccd, sent as cd cc cc 3d, and the
    // JSON shows its rounding error as 0.1000000015.
    tenth.set_progress(0.1f);
    tenth.set_ci_env(ci::CI_TESTING);
    ci::OrvRevision five;
    five.set_number(5);
    ci::GetCommitsRequest stable;
    stable.set_type(ci::GetCommitsRequest::FROM_PREVIOUS_STABLE);
    ci::GetCommitsRequest active;
    active.set_type(ci::GetCommitsRequest::FROM_PREVIOUS_ACTIVE);
    active.set_limit(10);
    ci::GetCommitsResponse page;
    // An empty element of a repeated field is still written, as 1a 00; dropping it would change
    // the element count.
    page.Addtimeline_commits();
    page.mutable_next()->set_number(7);
    ci::PullRequestVcsInfo emptyBranch;
    // The wrapper message tells an empty branch from an absent one: the present but empty wrapper
    // gives 2a 00, while the default PullRequestVcsInfo row gives no bytes.
    emptyBranch.mutable_feature_branch();
    ci::LaunchPullRequestInfo labels;
    // Repeated values keep the order in which they were added, so "b" stays before "a".
    labels.Addlabels("b");
    labels.Addlabels(TString("a"));
    ci::PullRequest pullRequest;
    // This id is a number and the issue id below is a string, so the same 5 becomes 08 05 and 5
    // here, but 0a 01 35 and "5" there.
    pullRequest.set_id(5);
    ci::PullRequestIssue issue;
    issue.set_id("5");
    ci::Commit commit;
    commit.add_issues("Q-1");
    commit.mutable_date()->set_nanos(1);
    // A map entry is written with both its key and its value even when both are empty: 22 04 0a 00
    // 12 00. Ordinary string fields would be left out.
    ci::DrovikResource emptyEntry;
    (*emptyEntry.mutable_attributes())[""] = "";
    ci::DrovikResource negativeId;
    // A negative int64 is encoded as its 64-bit two's complement, so -1 takes the longest varint,
    // ten bytes: nine ff and a final 01.
    negativeId.set_id(-1);
    negativeId.set_type("LXC");

    // Expected bytes that contain a zero are built with an explicit length, as a plain literal
    // would end at the first zero. Some literals are split because a hex escape takes every hex
    // digit after it: \x02 directly followed by ab would be read as one escape.
    const TRow rows[] = {
        row(ci::ZivozerContext(), "", "{}"),
        row(targetCommit, std::string("\x82\x01\x00", 3), R"({"target_commit":{}})"),
        row(hotfix, "\x78\x01", R"({"flow_type":1})"),
        row(revisions, "\x12\x02\x10\x01\x1a\x02\x10\x02",
            R"({"target_revision":{"number":2},"previous_revision":{"number":1}})"),
        row(deprecated, std::string("\x12\x00\x2a\x02\x2a\x00\x38\x03\x5a\x03"
                                    "1.0\x6a\x05trunk",
                            20),
            R"({"branch":"trunk","previous_revision":{},"release_vsc_info":{"previous_release_revision":{}},)"
            R"("launch_number":3,"version":"1.0"})"),
        row(reader,
            "\x1a\x06\x0a\x02"
            "ab\x10\x7b\x22\x05sec-1\x32\x0d\x12\x0bostrane/ops\x4a\x05robot\x6a\x05trunk" +
                std::string("\xb2\x01\x02\x08\x01", 5),
            R"({"target_revision":{"hash":"ab","number":123},"branch":"trunk","secret_uid":"sec-1",)"
            R"("config_info":{"dir":"ostrane/ops"},"flow_triggered_by":"robot","job_started_at":{"seconds":1}})"),
        row(release, std::string("\x2a\x00", 2), R"({"previous_release_revision":{}})"),
        row(running, "", "{}"),
        // protobuf 3.21 tests floats bitwise on the wire: -0.0 is written; PrintJSON leaves it out.
        row(negativeZero, std::string("\x15\x00\x00\x00\x80", 5), "{}"),
        row(nan, std::string("\x15\x00\x00\xc0\x7f", 5), R"({"progress":nan})"),
        row(tenth, "\x15\xcd\xcc\xcc\x3d\x48\x01", R"({"progress":0.1000000015,"ci_env":1})"),
        row(five, "\x10\x05", R"({"number":5})"),
        row(ci::GetCommitsRequest(), "", "{}"),
        row(stable, "", "{}"),
        row(active, "\x18\x0a\x20\x01", R"({"type":1,"limit":10})"),
        row(page, std::string("\x12\x02\x10\x07\x1a\x00", 6), R"({"timeline_commits":[{}],"next":{"number":7}})"),
        row(emptyBranch, std::string("\x2a\x00", 2), R"({"feature_branch":{}})"),
        row(ci::PullRequestVcsInfo(), "", "{}"),
        row(labels, "\x32\x01\x62\x32\x01\x61", R"({"labels":["b","a"]})"),
        row(ci::LaunchPullRequestInfo(), "", "{}"),
        row(pullRequest, "\x08\x05", R"({"id":5})"),
        row(issue, "\x0a\x01\x35", R"({"id":"5"})"),
        row(commit, "\x12\x02\x10\x01\x1a\x03Q-1", R"({"date":{"nanos":1},"issues":["Q-1"]})"),
        row(emptyEntry, std::string("\x22\x04\x0a\x00\x12\x00", 6), R"({"attributes":{"":""}})"),
        row(negativeId, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x12\x03LXC", R"({"id":-1,"type":"LXC"})"),
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Non-fatal checks with the row number let one run report every row that differs.
        EXPECT_EQ(rows[i].Serialize(), rows[i].Wire) << "row " << i;
        EXPECT_EQ(rows[i].Print(), rows[i].Json) << "row " << i;
    }
}

TEST(TCiMessages, UnknownAndOpenValues)
{
    // An undeclared enum number is kept, printed and written back.
    ci::ZivozerContext context;
    ASSERT_TRUE(context.ParseFromString("\x78\x09"));
    EXPECT_EQ(context.Getflow_type(), 9);
    EXPECT_EQ(Json(context), R"({"flow_type":9})");
    EXPECT_EQ(context.SerializeAsString(), "\x78\x09");

    ci::ZivozerProgress progress;
    ASSERT_TRUE(progress.ParseFromString("\x20\x01\x1a\x01t\x40\x07")); // reserved 4, text, status 7
    EXPECT_EQ(progress.Getstatus(), 7);
    // The reserved field 4 came first in the input but is written last: the runtime keeps it among
    // the unknown fields, which follow all known ones. JSON leaves it out.
    EXPECT_EQ(progress.SerializeAsString(), "\x1a\x01t\x40\x07\x20\x01");
    EXPECT_EQ(Json(progress), R"({"text":"t","status":7})");

    // Fields are accepted in any order.
    ci::GetCommitsResponse response;
    // The input holds timeline_commits, next, commits and timeline_commits again. Both timeline
    // elements are collected although other fields stand between them, and writing back sorts by
    // number: 0a, 12, 1a, 1a.
    ASSERT_TRUE(response.ParseFromString(std::string("\x1a\x00\x12\x00\x0a\x00\x1a\x00", 8)));
    EXPECT_EQ(response.commitsSize(), 1u);
    EXPECT_EQ(response.timeline_commitsSize(), 2u);
    EXPECT_TRUE(response.Hasnext());
    EXPECT_EQ(response.SerializeAsString(), std::string("\x0a\x00\x12\x00\x1a\x00\x1a\x00", 8));
    EXPECT_EQ(Json(response), R"({"commits":[{}],"timeline_commits":[{},{}],"next":{}})");
}

TEST(TCiMessages, Utf8)
{
    // Must be alive before the first serialization, or the runtime's message would go to the
    // previous handler.
    TLogCapture log;
    ci::ZivozerContext context;
    // c3 opens a two-byte sequence, but 28 is not a continuation byte. The setter accepts it; the
    // check happens on serializing, which logs an error and still writes the bytes.
    context.set_secret_uid(std::string("\xc3\x28", 2));
    const std::string wire = context.SerializeAsString();
    EXPECT_EQ(wire, std::string("\x22\x02\xc3\x28", 4));
    // Exactly one line is expected, and the assertion also guards the index below.
    ASSERT_EQ(TLogCapture::Lines().size(), 1u);
    EXPECT_NE(TLogCapture::Lines()[0].find("'ci.ZivozerContext.secret_uid'"), std::string::npos);
    EXPECT_NE(TLogCapture::Lines()[0].find("serializing"), std::string::npos);

    ci::ZivozerContext parsed;
    // Parsing is stricter than writing: the bytes just produced are rejected, and one more line is
    // logged.
    EXPECT_FALSE(parsed.ParseFromString(wire));
    ASSERT_EQ(TLogCapture::Lines().size(), 2u);
    EXPECT_NE(TLogCapture::Lines()[1].find("'ci.ZivozerContext.secret_uid' contains invalid UTF-8 data when parsing"),
        std::string::npos);

    ci::LaunchPullRequestInfo info;
    EXPECT_FALSE(info.ParseFromString(std::string("\x32\x01\xff", 3)));
    // From here on the last line is checked without a count. Each check names a field not named
    // before, so a stale line from an earlier step would not pass.
    EXPECT_NE(TLogCapture::Lines().back().find("'ci.LaunchPullRequestInfo.labels'"), std::string::npos);

    ci::DrovikResource resource;
    // The entry 22 03 holds a key of one bad byte. Map entries are checked as messages of the
    // generated type AttributesEntry, which is why the log names its key and, for the next input,
    // its value.
    EXPECT_FALSE(resource.ParseFromString(std::string("\x22\x03\x0a\x01\xff", 5)));
    EXPECT_NE(TLogCapture::Lines().back().find("'ci.DrovikResource.AttributesEntry.key'"), std::string::npos);
    EXPECT_FALSE(resource.ParseFromString(std::string("\x22\x03\x12\x01\xff", 5)));
    EXPECT_NE(TLogCapture::Lines().back().find("'ci.DrovikResource.AttributesEntry.value'"), std::string::npos);
}

TEST(TDrovikResource, Map)
{
    ci::DrovikResource resource;
    // Two entries with one key: the last wins. Entry with only a key, only a
    // value, and one with a stray field 3 (dropped).
    const std::string wire = std::string("\x22\x06\x0a\x01k\x12\x01\x31", 8) + std::string("\x22\x06\x0a\x01k\x12\x01\x32", 8) +
        std::string("\x22\x03\x0a\x01q", 5) + std::string("\x22\x03\x12\x01v", 5) +
        std::string("\x22\x08\x0a\x01s\x12\x01w\x18\x01", 10);
    ASSERT_TRUE(resource.ParseFromString(wire));
    // Five entries give four keys: k appears twice, and the entry with a value alone is stored
    // under the empty key.
    EXPECT_EQ(resource.attributesSize(), 4u);
    EXPECT_EQ(resource.Getattributes().at("k"), "2");
    // The half missing from an entry takes its default, here an empty value and on the next line
    // an empty key.
    EXPECT_EQ(resource.Getattributes().at("q"), "");
    EXPECT_EQ(resource.Getattributes().at(""), "v");
    EXPECT_EQ(resource.Getattributes().at("s"), "w");
    // Writing normalizes the entries: both halves appear even when empty, so the entry for q grows
    // from 3 to 5 bytes, and the entry for s shrinks from 8 to 6 without its stray field.
    EXPECT_EQ(Deterministic(resource),
        std::string("\x22\x05\x0a\x00\x12\x01v", 7) + std::string("\x22\x06\x0a\x01k\x12\x01\x32", 8) +
            std::string("\x22\x05\x0a\x01q\x12\x00", 7) + std::string("\x22\x06\x0a\x01s\x12\x01w", 8));

    // Deterministic order: bytewise by key, a prefix first.
    ci::DrovikResource ordered;
    // Inserted out of order on purpose; the expected order is a, ab, b.
    for (const char* key : {"b", "a", "ab"}) {
        (*ordered.mutable_attributes())[key] = "";
    }
    EXPECT_EQ(Deterministic(ordered), std::string("\x22\x05\x0a\x01"
                                                  "a\x12\x00",
                                          7) +
            std::string("\x22\x06\x0a\x02"
                        "ab\x12\x00",
                8) +
            std::string("\x22\x05\x0a\x01"
                        "b\x12\x00",
                7));
    // PrintJSON follows the map's own order.
    std::string expected = "{\"attributes\":{";
    bool first = true;
    // Iterates over the same object that is printed, because another map with equal entries may
    // have a different order. The keys need no escaping here.
    for (const auto& [key, value] : ordered.attributes()) {
        expected += (first ? "\"" : ",\"") + key + "\":\"" + value + "\"";
        first = false;
    }
    EXPECT_EQ(Json(ordered), expected + "}}");

    // Merging stores the source's entries over the target's.
    ci::DrovikResource target;
    (*target.mutable_attributes())["a"] = "0";
    (*target.mutable_attributes())["c"] = "3";
    // The source leaves its id at 0, which a proto3 merge treats as unset, so the 4 survives.
    target.set_id(4);
    ci::DrovikResource source;
    (*source.mutable_attributes())["a"] = "1";
    (*source.mutable_attributes())["b"] = "2";
    // Key a exists on both sides and takes the source's value, b is added and c stays, which gives
    // three entries. Repeated fields would be appended instead.
    target.MergeFrom(source);
    EXPECT_EQ(target.attributesSize(), 3u);
    EXPECT_EQ(target.attributes().at("a"), "1");
    EXPECT_EQ(target.attributes().at("b"), "2");
    EXPECT_EQ(target.attributes().at("c"), "3");
    EXPECT_EQ(target.Getid(), 4);
}

TEST(TCiSchema, SameAsPython)
{
    // Each case is a full message name and its text-format content; the raw literals are joined
    // into one text, so the space at the end of a piece separates fields. The map case lists its
    // keys as b, a, ab, so the bytes can match only if both sides write entries in the same order.
    const std::vector<NProtoBufTesting::TCase> cases = {
        {"ci.ZivozerContext",
            R"(job_instance_id { flow_launch_id: "f" job_id: "j" number: 2 } target_revision { hash: "h" number: 3 } )"
            R"(target_commit { revision {} date { seconds: 5 } issues: "I" issues: "" message: "m" author: "a" } )"
            R"(branch: "trunk" secret_uid: "s" config_info { path: "p" dir: "d" id: "i" } )"
            R"(launch_pull_request_info { pull_request { id: -4 } labels: "x" issues { id: "7" } } )"
            R"(flow_triggered_by: "t" ci_url: "u" ci_job_url: "ju" title: "T" version_info { full: "1.2" major: "1" } )"
            R"(flow_type: ROLLBACK rollback_to_version {} job_triggered_by: "jt" job_triggered_at { nanos: 1 } )"
            R"(job_started_at {} flow_started_at { seconds: -1 } previous_revision { pull_request_id: 9 } )"
            R"(release_vsc_info { previous_release_revision { number: 1 } } launch_number: 8 version: "v")"},
        {"ci.ZivozerProgress", R"(progress: 0.25 text: "é" status: FAILED ci_env: CI_TESTING id: "x")"},
        {"ci.GetCommitsRequest", R"(flow_launch_id: "f" type: FROM_PREVIOUS_ACTIVE offset { branch: "b" } limit: 10)"},
        {"ci.GetCommitsResponse", R"(commits {} timeline_commits { release { version {} ci_url: "c" } } next {})"},
        {"ci.PullRequestVcsInfo", R"(feature_branch {} upstream_branch: "u")"},
        {"ci.DrovikResource",
            R"(id: -1 type: "t" task_id: 2 attributes { key: "b" value: "1" } attributes { key: "a" value: "" } )"
            R"(attributes { key: "ab" value: "2" })"},
    };
    // Computed once, in the order of the cases, and compared by index with the results of both
    // Python implementations.
    std::vector<std::string> nativeBytes;
    for (const auto& testCase : cases) {
        nativeBytes.push_back(NProtoBufTesting::NativeWireBytes(testCase));
    }
    for (const char* implementation : {"cpp", "python"}) {
        const auto mirror = NProtoBufTesting::RunPythonMirror(
            implementation, {"ci.zivozer.common.proto.service_pb2", "ci.zivozer.common.proto.drovik_pb2"}, cases);
        // Compares the descriptor embedded in the generated C++ code with Python's, byte for byte,
        // so both must be generated from the same proto source. The size is passed because the
        // data is binary and may contain zeros. In the symbol name _2f stands for a slash and _2e
        // for a dot.
        EXPECT_EQ(mirror.Descriptors.at("ci/zivozer/common/proto/service.proto"),
            std::string(descriptor_table_ci_2fzivozer_2fcommon_2fproto_2fservice_2eproto.descriptor,
                descriptor_table_ci_2fzivozer_2fcommon_2fproto_2fservice_2eproto.size));
        EXPECT_EQ(mirror.Descriptors.at("ci/zivozer/common/proto/drovik.proto"),
            std::string(descriptor_table_ci_2fzivozer_2fcommon_2fproto_2fdrovik_2eproto.descriptor,
                descriptor_table_ci_2fzivozer_2fcommon_2fproto_2fdrovik_2eproto.size));
        // Stops before the loop indexes a result list of another length.
        ASSERT_EQ(mirror.CaseBytes.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(mirror.CaseBytes[i], nativeBytes[i]) << cases[i].Text << " under " << implementation;
        }
    }
}
}
