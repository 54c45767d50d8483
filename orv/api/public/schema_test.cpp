/*
 * Pins the public repository API as the compiled protobuf code presents it, so that a change to a
 * name, a field number, a type or an encoding fails here. The TOrvSchema tests read descriptors
 * from the generated pool and compare them with literal signatures. The TOrvMessages tests build
 * messages, then pass them through Row and CheckRows, which compare their serialized bytes and
 * JSON with expected text; parse, merge and presence checks follow. The last test encodes shared
 * cases natively and through Python mirrors and expects equal bytes. Tests share no mutable state
 * and can run in any order.
 */
#include <orv/api/public/message.pb.h>
#include <orv/api/public/repo.pb.h>
#include <orv/api/public/shared.pb.h>

#include <library/cpp/protobuf/testing/json_sink.h>
#include <library/cpp/protobuf/testing/python_mirror.h>
#include <library/cpp/protobuf/testing/schema_signature.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

namespace {
using google::protobuf::DescriptorPool;
using NProtoBufTesting::Json;
namespace NPublic = DUda::NPublic;

// Looks up a file by its .proto path among those linked into the binary. The pool owns the result,
// so callers must not delete it, and an unknown path gives null, which is why callers assert
// before using it.
const google::protobuf::FileDescriptor* File(const char* name)
{
    return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Compares whole joined strings rather than sets, so the order of declaration in the .proto files
// is part of what is checked, along with the names.
TEST(TOrvSchema, Files)
{
    const auto* repo = File("orv/api/public/repo.proto");
    const auto* shared = File("orv/api/public/shared.proto");
    const auto* message = File("orv/api/public/message.proto");
    // A fatal assertion, because the lines below dereference all three pointers.
    ASSERT_TRUE(repo && shared && message);

    // The name lists include nested messages, each after its parent, as with Conflict and
    // Conflict.Side in the shared file.
    EXPECT_EQ(NProtoBufTesting::MessageNames(message), "DUda.NPublic.ReflogRecord");
    EXPECT_EQ(NProtoBufTesting::MessageNames(shared),
        "DUda.NPublic.Attribute; DUda.NPublic.Commit; DUda.NPublic.Conflict; DUda.NPublic.Conflict.Side; "
        "DUda.NPublic.ReflogItem");
    const std::string repoNames = NProtoBufTesting::MessageNames(repo);
    // Names are joined by "; ", so the number of names is the number of semicolons plus one: 58
    // separators for 59 messages. A wrong count tells quickly that a message was added or dropped,
    // before the long string comparison below is read.
    EXPECT_EQ(std::count(repoNames.begin(), repoNames.end(), ';') + 1, 59);
    std::string expected;
    for (const char* name :
        {"ReadFileRequest", "ReadFileResponse", "ReadFileResponse.ReadFileHeader", "ListDirRequest",
            "ListDirResponse", "ListDirResponse.Entry", "StatRequest", "StatResponse", "GetCommitRequest",
            "GetCommitResponse", "CommitFileRequest", "CommitFileResponse", "CherryPickRequest", "CherryPickResponse",
            "RevertRequest", "RevertResponse", "RebaseRequest", "RebaseResponse", "ListRefsRequest",
            "ListRefsResponse", "ListRefsResponse.Ref", "SetRefRequest", "SetRefResponse", "DeleteRefRequest",
            "DeleteRefResponse", "CheckRefAccessRequest", "CheckRefAccessResponse", "LogRequest", "LogResponse",
            "LogResponse.LogItem", "MergebaseRequest", "MergebaseResponse", "MergebaseResponse.Base",
            "IsAncestorRequest", "IsAncestorResponse", "ReflogRequest", "ReflogResponse", "NeighboursRequest",
            "NeighboursResponse", "NeighboursResponse.Location", "BlameRequest", "BlameResponse",
            "BlameResponse.BlameLine", "ChangelistRequest", "ChangelistResponse", "ChangelistResponse.Source",
            "ChangelistResponse.SideMeta", "ChangelistResponse.Change", "DiffRequest", "DiffResponse",
            "DiffstatRequest", "DiffstatResponse", "DiffstatResponse.DiffstatFile", "GetUserInfoRequest",
            "GetUserInfoResponse", "GetUserInfoResponse.Whitelist", "CheckPathsInOutstaffRequest",
            "CheckPathsInOutstaffResponse", "CheckPathsInOutstaffResponse.Whitelist"}) {
        // The first name gets the package prefix alone and later ones get the separator too, which
        // reproduces the format of MessageNames: "DUda.NPublic.ReadFileRequest;
        // DUda.NPublic.ReadFileResponse" and so on. A new message must be inserted in the list at
        // its place of declaration, not at the end.
        expected += (expected.empty() ? "DUda.NPublic." : "; DUda.NPublic.") + std::string(name);
    }
    EXPECT_EQ(repoNames, expected);

    std::string imports;
    for (int i = 0; i < repo->dependency_count(); ++i) {
        imports += (i ? " " : "") + repo->dependency(i)->name();
    }
    // Imports are compared in the order they are declared. For the shared file the check is on the
    // number of imports, and for the message file on the first import.
    EXPECT_EQ(imports, "orv/api/public/shared.proto google/protobuf/timestamp.proto google/rpc/status.proto");
    EXPECT_EQ(shared->dependency_count(), 1);
    EXPECT_EQ(message->dependency(0)->name(), "google/protobuf/timestamp.proto");

    EXPECT_EQ(NProtoBufTesting::EnumSignature(NPublic::TreeEntryType_descriptor()),
        "TreeEntryFile = 0; TreeEntryDir = 1; TreeEntryNone = 2");
    // Signatures follow declaration order, not numeric order: here 3 comes before 2 and 1.
    // Reordering the values in the .proto would fail this check even though the encoding would
    // stay the same.
    EXPECT_EQ(NProtoBufTesting::EnumSignature(NPublic::DiffMode_descriptor()),
        "FlatPath = 0; FlatPathWithDirs = 3; FlatContent = 2; TreeAwareContent = 1");
    EXPECT_EQ(NProtoBufTesting::EnumSignature(NPublic::MergeStrategy_descriptor()),
        "MergeNormal = 0; MergeFavorOurs = 1; MergeFavorTheirs = 2");
    EXPECT_EQ(NProtoBufTesting::EnumSignature(NPublic::ReflogType_descriptor()),
        "TypeNone = 0; TypeCreate = 1; TypeFastForwardPush = 2; TypeForcePush = 3; TypeDelete = 4; "
        "TypeFastForwardFill = 5");
    // The enum nested in ReflogRecord repeats the top-level one. Comparing the two signatures
    // keeps them in step: a value added to one must be added to the other with the same name and
    // number.
    EXPECT_EQ(NProtoBufTesting::EnumSignature(NPublic::ReflogRecord_ReflogType_descriptor()),
        NProtoBufTesting::EnumSignature(NPublic::ReflogType_descriptor()));
    // Equal values do not make them one type. The full names differ, and C++ code cannot assign
    // one enum to the other without a cast.
    EXPECT_NE(NPublic::ReflogRecord_ReflogType_descriptor()->full_name(),
        NPublic::ReflogType_descriptor()->full_name());
    EXPECT_EQ(NProtoBufTesting::EnumSignature(NPublic::Conflict_ConflictType_descriptor()),
        "TypeUnknown = 0; TypeContent = 1; TypeReplace = 2; TypeMode = 3");
    EXPECT_EQ(NProtoBufTesting::EnumSignature(NPublic::ChangelistResponse_ChangeType_descriptor()),
        "None = 0; Modify = 1; Add = 2; Delete = 3; Copy = 4; Move = 5");
}

// Checks selected messages field by field. A field's number and type fix its encoding and its name
// fixes the JSON key, so a mismatch here means that existing readers or writers may be affected.
TEST(TOrvSchema, Messages)
{
    struct TRow
    {
        // Relative to the package; a nested message is written with a dot, as in "Conflict.Side".
        const char* Name;
        // Fields as "type name = number" in declaration order, joined by "; ". The numbers need
        // not rise: Commit declares Committer = 9 between Author = 5 and Message = 6. Members of a
        // oneof carry its name in brackets, as in "bytes Data = 2 (oneof Payload)".
        const char* Signature;
    };
    const TRow rows[] = {
        {"Commit",
            "string Oid = 1; string TreeOid = 2; repeated string ParentOids = 3; google.protobuf.Timestamp Timestamp = 4; "
            "string Author = 5; string Committer = 9; string Message = 6; uint64 SvnRevision = 7; "
            "repeated DUda.NPublic.Attribute Attributes = 8"},
        {"Conflict",
            "string Path = 1; DUda.NPublic.Conflict.ConflictType Type = 2; string MarkersOid = 3; "
            "DUda.NPublic.Conflict.Side Our = 4; DUda.NPublic.Conflict.Side Their = 5; DUda.NPublic.Conflict.Side Base = 6"},
        {"Conflict.Side",
            "DUda.NPublic.TreeEntryType Type = 1; uint64 Size = 2; bool Executable = 3; bool Symlink = 4; "
            "string FileOid = 5; bool Encrypted = 6"},
        {"ReflogItem",
            "uint64 SeqNo = 1; DUda.NPublic.ReflogType Type = 2; string Pusher = 3; google.protobuf.Timestamp Timestamp = 4; "
            "DUda.NPublic.Commit BeforeCommit = 6; DUda.NPublic.Commit AfterCommit = 5"},
        {"ReflogRecord",
            "string Name = 1; uint64 SeqNo = 2; DUda.NPublic.ReflogRecord.ReflogType Type = 3; string User = 4; "
            "google.protobuf.Timestamp Timestamp = 5; string BeforeOid = 6; string AfterOid = 7"},
        {"ReadFileRequest",
            "string Revision = 1; string Path = 2; uint64 OffsetBytes = 3; uint64 OffsetLines = 4; uint64 LimitBytes = 5; "
            "uint64 LimitLines = 6"},
        {"ReadFileResponse",
            "DUda.NPublic.ReadFileResponse.ReadFileHeader Header = 1 (oneof Payload); bytes Data = 2 (oneof Payload)"},
        {"ListDirResponse.Entry",
            "string Name = 1; DUda.NPublic.TreeEntryType Type = 2; uint64 Size = 3; bool Executable = 4; "
            "bool Symlink = 5; string FileOid = 6; DUda.NPublic.Commit LastChanged = 7; bool Encrypted = 8"},
        {"StatResponse",
            "string Name = 1; DUda.NPublic.TreeEntryType Type = 2; uint64 Size = 3; bool Executable = 4; "
            "bool Symlink = 5; bool Encrypted = 8; string FileOid = 6; DUda.NPublic.Commit LastChanged = 7"},
        {"CommitFileRequest",
            "string Branch = 1; string Path = 2; bytes Data = 3; string Message = 4; bool Executable = 5; "
            "bool Delete = 8; string ExpectedCommitOid = 6; bool DanglingCommit = 7"},
        {"CherryPickRequest",
            "string Branch = 1; repeated string CherryPickRevisions = 2; repeated string Messages = 3; "
            "DUda.NPublic.MergeStrategy MergeStrategy = 4; string ExpectedCommitOid = 6; bool DanglingCommit = 7"},
        {"RebaseRequest",
            "string Branch = 1; string UpstreamRevision = 2; string NewbaseRevision = 3; "
            "DUda.NPublic.MergeStrategy MergeStrategy = 4; bool Squash = 5; string ExpectedCommitOid = 7; "
            "bool DanglingCommit = 8"},
        {"RevertResponse",
            "google.rpc.Status Status = 1; repeated DUda.NPublic.Commit Commits = 2; "
            "DUda.NPublic.ReflogItem ReflogRecord = 4; repeated DUda.NPublic.Conflict Conflicts = 3"},
        {"ListRefsResponse.Ref",
            "string Name = 3; DUda.NPublic.Commit Commit = 1 (oneof RefInfo); string CommitOid = 4 (oneof RefInfo); "
            "google.protobuf.Timestamp LastChanged = 2; uint64 ReflogSeqNo = 5"},
        {"SetRefRequest", "string Branch = 1; string CommitOid = 2; bool Force = 3; string ExpectedCommitOid = 4"},
        {"CheckRefAccessResponse", "bool Create = 1; bool FastForwardPush = 2; bool ForcePush = 3; bool Delete = 4"},
        {"LogRequest",
            "repeated string StartRevisions = 1; repeated string HideRevisions = 2; string Path = 3; uint64 Limit = 4; "
            "bool FullTopo = 5; string Author = 6; string Grep = 7; string Search = 8; "
            "google.protobuf.Timestamp Before = 9; google.protobuf.Timestamp After = 10; "
            "bool UseLogV2_LEov2gIH8lJfisVSesNBMw = 11"},
        {"NeighboursResponse",
            "DUda.NPublic.NeighboursResponse.Location Prev = 1; DUda.NPublic.NeighboursResponse.Location Current = 2; "
            "DUda.NPublic.NeighboursResponse.Location Next = 3"},
        {"ChangelistRequest",
            "string FromRevision = 1; string ToRevision = 2; repeated string PathFilter = 3; "
            "DUda.NPublic.DiffMode Mode = 4; bool SmartSort = 5"},
        {"ChangelistResponse.Change",
            "string Path = 1; DUda.NPublic.ChangelistResponse.ChangeType Change = 2; DUda.NPublic.TreeEntryType Type = 3; "
            "DUda.NPublic.ChangelistResponse.Source Source = 4; bool Replaced = 5; string BeforeOid = 6; "
            "string AfterOid = 7; DUda.NPublic.ChangelistResponse.SideMeta BeforeMeta = 8; "
            "DUda.NPublic.ChangelistResponse.SideMeta AfterMeta = 9"},
        {"DiffRequest",
            "string FromRevision = 1; string ToRevision = 2; repeated string PathFilter = 3; "
            "DUda.NPublic.DiffMode Mode = 4; bool SmartSort = 10; uint32 ContextSize = 5; bool IgnoreWhitespace = 6; "
            "bool IgnoreWhitespaceChange = 7; bool IgnoreWhitespaceEOL = 8; bool DiffWithNull = 9"},
        {"DiffResponse", "bytes Data = 1"},
        {"DiffstatRequest",
            "string FromRevision = 1; string ToRevision = 2; repeated string PathFilter = 3; "
            "DUda.NPublic.DiffMode Mode = 4; bool SmartSort = 5"},
        {"DiffstatResponse",
            "repeated DUda.NPublic.DiffstatResponse.DiffstatFile Files = 1; bool PathsFiltered = 2"},
        {"GetUserInfoResponse",
            "bool IsOutstaff = 1; repeated DUda.NPublic.GetUserInfoResponse.Whitelist Whitelists = 2"},
        {"CheckPathsInOutstaffResponse.Whitelist", "string Name = 1; repeated string AllowedPaths = 2"},
    };
    for (const TRow& row : rows) {
        // The pool looks messages up by full name, so the row "Conflict.Side" becomes
        // "DUda.NPublic.Conflict.Side".
        const std::string name = std::string("DUda.NPublic.") + row.Name;
        const auto* descriptor = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
        // Stops the test at a missing message, since the signature needs a descriptor. The
        // signature check below is not fatal, so one run reports all the rows that differ.
        ASSERT_NE(descriptor, nullptr) << name;
        EXPECT_EQ(NProtoBufTesting::MessageSignature(descriptor), row.Signature) << name;
    }
}

// Checks the services and their methods in declaration order, the naming rule that ties a method
// to its request and response, and which side streams.
TEST(TOrvSchema, Services)
{
    const auto* repo = File("orv/api/public/repo.proto");
    ASSERT_NE(repo, nullptr);
    struct TRow
    {
        const char* Name;
        const char* Methods;
    };
    const TRow rows[] = {
        {"FileService", "ReadFile ListDir Stat"},
        {"CommitService", "GetCommit CommitFile CherryPick Revert Rebase"},
        {"BranchService", "ListRefs SetRef DeleteRef CheckRefAccess"},
        {"HistoryService", "Log Mergebase IsAncestor Reflog Neighbours"},
        {"DiffService", "Blame Changelist Diff Diffstat"},
        {"OutstaffService", "GetUserInfo CheckPathsInOutstaff"},
    };
    // Methods whose response is a stream. Method names are unique across the six services, so the
    // bare name is enough as a key.
    const std::set<std::string> streaming = {"ReadFile", "ListDir", "ListRefs", "Log", "Reflog",
        "Blame", "Changelist", "Diff", "Diffstat"};
    // Must be fatal and come before the loop: rows is indexed by the service's position, and a
    // seventh service would read past the end of the array.
    ASSERT_EQ(repo->service_count(), 6);
    int methods = 0;
    for (int i = 0; i < repo->service_count(); ++i) {
        const auto* service = repo->service(i);
        EXPECT_EQ(service->name(), rows[i].Name);
        EXPECT_EQ(service->full_name(), std::string("DUda.NPublic.") + rows[i].Name);
        std::string names;
        for (int j = 0; j < service->method_count(); ++j) {
            const auto* method = service->method(j);
            names += (j ? " " : "") + method->name();
            ++methods;
            // Each method takes <Method>Request and answers <Method>Response.
            EXPECT_EQ(method->input_type()->full_name(), "DUda.NPublic." + method->name() + "Request");
            EXPECT_EQ(method->output_type()->full_name(), "DUda.NPublic." + method->name() + "Response");
            EXPECT_FALSE(method->client_streaming()) << method->name();
            // Works in both directions: a listed method must stream its response, and one that is
            // not listed must return a single message. A new streaming method therefore has to be
            // added to the set as well as to its row.
            EXPECT_EQ(method->server_streaming(), streaming.count(method->name()) == 1) << method->name();
        }
        EXPECT_EQ(names, rows[i].Methods);
    }
    // The sum over the rows, 3 + 5 + 4 + 5 + 4 + 2.
    EXPECT_EQ(methods, 23);
}

// One message with its expected encodings. The message's type is hidden behind two closures, so
// that a single vector can hold rows for unrelated message types.
struct TWireRow
{
    std::function<std::string()> Serialize;
    std::function<std::string()> Print;
    std::string Wire;
    std::string Json;
};

// Both closures capture the message by value. A row therefore keeps the state from the time of the
// call, can be made from a temporary such as NPublic::ReadFileResponse(), and is not affected when
// the test changes the variable later. The expected bytes arrive as std::string: a plain literal
// converts only up to its first zero byte, so callers with a zero in the bytes pass
// std::string(literal, length).
template <class TMessage>
TWireRow Row(const TMessage& message, std::string wire, std::string json)
{
    return TWireRow{[message] { return message.SerializeAsString(); }, [message] { return Json(message); },
        std::move(wire), std::move(json)};
}

// Uses non-fatal checks, so one bad row does not hide the others. The number printed on failure is
// the zero-based position in the caller's list.
void CheckRows(const std::vector<TWireRow>& rows)
{
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].Serialize(), rows[i].Wire) << "row " << i;
        EXPECT_EQ(rows[i].Print(), rows[i].Json) << "row " << i;
    }
}

// Covers the oneof in ReadFileResponse, directory entries, and how booleans, enums and invalid
// UTF-8 are read.
TEST(TOrvMessages, FileService)
{
    NPublic::ReadFileRequest read;
    read.SetRevision("r5");
    read.SetPath("a.py");
    NPublic::ReadFileResponse header;
    header.MutableHeader()->set_filesize(3);
    NPublic::ReadFileResponse data;
    data.set_data("def");
    NPublic::ReadFileResponse emptyData;
    // Assigning an empty value still selects the oneof member, so the field is written as tag 0x12
    // and length 0. An empty value in a plain proto3 field would not be written at all.
    emptyData.set_data("");
    NPublic::ReadFileResponse emptyHeader;
    // Asking for the mutable header is enough to select it; nothing inside needs to be set. The
    // result is tag 0x0a with length 0, which differs from a response with no payload, which
    // encodes to nothing.
    emptyHeader.mutable_header();
    NPublic::ListDirRequest recursive;
    recursive.set_recursive(true);
    NPublic::ListDirResponse listing;
    listing.AddEntries()->SetName("a");
    listing.AddEntries()->SetName("b");
    NPublic::ListDirResponse_Entry dir;
    dir.set_type(NPublic::TreeEntryDir);
    dir.set_executable(true);
    // This message and the entry below give the same bytes but different JSON. The encoder writes
    // by field number, FileOid = 6 before Encrypted = 8, while the JSON follows declaration order,
    // and StatResponse declares Encrypted first.
    NPublic::StatResponse stat;
    stat.set_fileoid("f");
    stat.set_encrypted(true);
    NPublic::ListDirResponse_Entry entry;
    entry.set_fileoid("f");
    entry.set_encrypted(true);

    // A tag byte is the field number times 8 plus the wire type, 0 for a varint and 2 for
    // length-delimited data: 0x12 is field 2 with a length, 0x20 is field 4 as a varint. Literals
    // are split after an escape when the next character is a hex digit, because "\x04a" would be
    // read as one longer escape. "\x02r5" needs no split, as r is not a hex digit.
    CheckRows({
        Row(read, "\x0a\x02r5\x12\x04"
                  "a.py",
            R"({"Revision":"r5","Path":"a.py"})"),
        Row(header, "\x0a\x02\x10\x03", R"({"Header":{"FileSize":3}})"),
        Row(data, "\x12\x03"
                  "def",
            R"({"Data":"def"})"),
        Row(emptyData, std::string("\x12\x00", 2), R"({"Data":""})"),
        Row(emptyHeader, std::string("\x0a\x00", 2), R"({"Header":{}})"),
        Row(NPublic::ReadFileResponse(), "", "{}"),
        Row(recursive, "\x20\x01", R"({"Recursive":true})"),
        Row(listing, "\x0a\x03\x0a\x01"
                     "a\x0a\x03\x0a\x01"
                     "b",
            R"({"Entries":[{"Name":"a"},{"Name":"b"}]})"),
        Row(NPublic::ListDirResponse(), "", "{}"),
        Row(dir, "\x10\x01\x20\x01", R"({"Type":1,"Executable":true})"),
        Row(stat, "\x32\x01"
                  "f\x40\x01",
            R"({"Encrypted":true,"FileOid":"f"})"),
        Row(entry, "\x32\x01"
                   "f\x40\x01",
            R"({"FileOid":"f","Encrypted":true})"),
    });

    // The oneof case tells an empty Data from an absent payload, which the value alone cannot do,
    // since the getter would return an empty string for both.
    EXPECT_EQ(emptyData.Payload_case(), NPublic::ReadFileResponse::kData);
    EXPECT_TRUE(emptyData.HasData());
    EXPECT_TRUE(emptyData.HasPayload());
    EXPECT_FALSE(NPublic::ReadFileResponse().HasPayload());
    EXPECT_EQ(header.GetHeader().GetFileSize(), 3u);

    // The member read last wins; two headers merge.
    NPublic::ReadFileResponse parsed;
    // The length is given because the bytes end in a zero. Data is read first and then an empty
    // Header, which replaces it.
    ASSERT_TRUE(parsed.ParseFromString(std::string("\x12\x01"
                                                   "a\x0a\x00",
        5)));
    EXPECT_TRUE(parsed.HasHeader());
    EXPECT_FALSE(parsed.HasData());
    // The same members in the other order: now Data is last and displaces the header. No explicit
    // length is needed, as there is no zero byte.
    ASSERT_TRUE(parsed.ParseFromString("\x0a\x02\x10\x03\x12\x01"
                                       "a"));
    EXPECT_EQ(parsed.Payload_case(), NPublic::ReadFileResponse::kData);
    EXPECT_EQ(parsed.GetData(), "a");
    // Two occurrences of Header, the first with field 2 (FileSize = 3), the second with field 1
    // (Oid = "x"). The second adds to the first instead of replacing it, so both values survive.
    ASSERT_TRUE(parsed.ParseFromString("\x0a\x02\x10\x03\x0a\x03\x0a\x01x"));
    EXPECT_EQ(parsed.GetHeader().GetFileSize(), 3u);
    EXPECT_EQ(parsed.GetHeader().GetOid(), "x");

    // Any non-zero varint reads as true and is written back as 1.
    NPublic::ListDirResponse_Entry flags;
    // 0x28 is field 5 as a varint, which is Symlink in this message.
    ASSERT_TRUE(flags.ParseFromString("\x28\x05"));
    EXPECT_TRUE(flags.GetSymlink());
    EXPECT_EQ(flags.SerializeAsString(), "\x28\x01");
    // Type keeps an undeclared number.
    ASSERT_TRUE(flags.ParseFromString("\x10\x09"));
    // Parsing clears the message first, so the Symlink flag read above is gone and Type alone is
    // printed. An enum value is printed as its number, which is why 9 needs no name.
    EXPECT_EQ(Json(flags), R"({"Type":9})");
    // Data takes any bytes, Path only UTF-8.
    NPublic::ReadFileRequest badPath;
    // The same three bytes, field 2 with length 1 and content 0xff, are refused here and accepted
    // below. The byte 0xff cannot occur in UTF-8, and proto3 checks that for string fields when
    // parsing but not for bytes fields.
    EXPECT_FALSE(badPath.ParseFromString("\x12\x01\xff"));
    EXPECT_TRUE(data.ParseFromString("\x12\x01\xff"));
}

// Covers the write operations: fields whose numbers do not follow their declaration, empty
// submessages, repeated strings, and data that a message has no field or enum name for.
TEST(TOrvMessages, CommitService)
{
    NPublic::GetCommitRequest get;
    get.SetRevision("r42");
    NPublic::CommitFileRequest commitFile;
    // The generated setter ends in an underscore because delete is a C++ keyword. The field's name
    // stays Delete in JSON. Its number is 8, so it is written last here although the JSON prints
    // it first.
    commitFile.set_delete_(true);
    commitFile.SetExpectedCommitOid("ab");
    commitFile.set_danglingcommit(true);
    NPublic::RebaseRequest rebase;
    rebase.set_squash(true);
    rebase.SetExpectedCommitOid("ab");
    rebase.set_danglingcommit(true);
    NPublic::CherryPickResponse picked;
    // Adds an empty element. It must still be encoded, as tag 0x1a with length 0, or the reader
    // would see fewer conflicts. ReflogRecord has the higher number, 4, but is declared earlier,
    // so it comes second in the bytes and first in the JSON.
    picked.AddConflicts();
    picked.MutableReflogRecord();
    NPublic::GetCommitResponse emptyCommit;
    emptyCommit.MutableCommit();
    NPublic::RevertRequest strategy;
    strategy.set_mergestrategy(NPublic::MergeFavorTheirs);
    NPublic::CherryPickRequest revisions;
    // An empty string in a repeated field counts as an element and is written as 0x12 0x00, so
    // positions in the list are kept.
    revisions.AddCherryPickRevisions("");
    revisions.AddMessages(TString("m"));
    NPublic::RebaseResponse status;
    // Status comes from google.rpc, whose field names are lower case, and the JSON keeps them so.
    // Its length is 7: two bytes for the code and five for the details element, which itself holds
    // a 3-byte type_url field.
    status.mutable_status()->set_code(3);
    status.mutable_status()->add_details()->set_type_url("t");
    NPublic::Commit commit;
    commit.SetAuthor("alice");
    // Committer is field 9, so its bytes follow those of Attributes, field 8, while the JSON keeps
    // it next to Author.
    commit.SetCommitter("bob");
    commit.AddAttributes()->SetName("n");

    CheckRows({
        Row(NPublic::GetCommitRequest(), "", "{}"),
        Row(NPublic::CherryPickResponse(), "", "{}"),
        Row(get, "\x0a\x03r42", R"({"Revision":"r42"})"),
        Row(commitFile, "\x32\x02"
                        "ab\x38\x01\x40\x01",
            R"({"Delete":true,"ExpectedCommitOid":"ab","DanglingCommit":true})"),
        Row(rebase, "\x28\x01\x3a\x02"
                    "ab\x40\x01",
            R"({"Squash":true,"ExpectedCommitOid":"ab","DanglingCommit":true})"),
        Row(picked, std::string("\x1a\x00\x22\x00", 4), R"({"ReflogRecord":{},"Conflicts":[{}]})"),
        Row(emptyCommit, std::string("\x0a\x00", 2), R"({"Commit":{}})"),
        Row(strategy, "\x20\x02", R"({"MergeStrategy":2})"),
        Row(revisions, std::string("\x12\x00\x1a\x01m", 5), R"({"CherryPickRevisions":[""],"Messages":["m"]})"),
        Row(status, "\x0a\x07\x08\x03\x1a\x03\x0a\x01t", R"({"Status":{"code":3,"details":[{"type_url":"t"}]}})"),
        Row(commit, "\x2a\x05"
                    "alice\x42\x03\x0a\x01n\x4a\x03"
                    "bob",
            R"({"Author":"alice","Committer":"bob","Attributes":[{"Name":"n"}]})"),
    });
    EXPECT_TRUE(commitFile.GetDelete());
    EXPECT_EQ(get.GetRevision(), "r42");
    // Clearing removes the presence of the submessage as well as its content, so the two bytes
    // checked above disappear.
    emptyCommit.clear_commit();
    EXPECT_EQ(emptyCommit.SerializeAsString(), "");

    // Field 5 is Squash of a rebase but unknown to a cherry-pick, written after field 7.
    NPublic::RebaseRequest rebase5;
    ASSERT_TRUE(rebase5.ParseFromString("\x28\x01"));
    EXPECT_TRUE(rebase5.GetSquash());
    NPublic::CherryPickRequest pick5;
    // The input has field 5 before field 7. The known field is written first and the unknown one
    // is kept and appended, so the bytes come back in a different order. The JSON does not show
    // the unknown field.
    ASSERT_TRUE(pick5.ParseFromString("\x28\x01\x38\x01"));
    EXPECT_EQ(pick5.SerializeAsString(), "\x38\x01\x28\x01");
    EXPECT_EQ(Json(pick5), R"({"DanglingCommit":true})");
    NPublic::RevertRequest revert7;
    // MergeStrategy declares 0 to 2. Proto3 enums are open, so 7 is stored in the field and
    // written back unchanged.
    ASSERT_TRUE(revert7.ParseFromString("\x20\x07"));
    EXPECT_EQ(revert7.SerializeAsString(), "\x20\x07");

    NPublic::CommitFileRequest bytes;
    // Field 3 is Data, of type bytes, and takes 0xff. The same content in field 2, the Path
    // string, makes the parse fail.
    ASSERT_TRUE(bytes.ParseFromString("\x1a\x01\xff"));
    EXPECT_EQ(bytes.SerializeAsString(), "\x1a\x01\xff");
    EXPECT_FALSE(bytes.ParseFromString("\x12\x01\xff"));
}

// Centres on the oneof in a ref, which holds either a whole Commit or just a CommitOid, and on how
// presence behaves when the selected member changes.
TEST(TOrvMessages, BranchService)
{
    NPublic::ListRefsResponse_Ref emptyOid;
    // An empty id is still a selected member, so it is encoded and printed, unlike the empty Name
    // of the same message.
    emptyOid.SetCommitOid("");
    NPublic::ListRefsResponse_Ref named;
    named.SetName("main");
    named.SetCommitOid("ab");
    // 300 needs a two-byte varint: the low seven bits are 44, written with the continuation bit as
    // 0xac, and the rest is 2, since 2 * 128 + 44 = 300.
    named.set_reflogseqno(300);
    NPublic::ListRefsResponse_Ref withCommit;
    withCommit.MutableCommit();
    withCommit.SetName("main");
    withCommit.set_reflogseqno(300);
    NPublic::ListRefsResponse_Ref maxSeqNo;
    // The largest value takes ten bytes: nine of 0xff carry 63 bits and the final 0x01 carries the
    // last one. The JSON sink prints it as a bare number, not as a quoted string.
    maxSeqNo.set_reflogseqno(std::numeric_limits<uint64_t>::max());
    NPublic::ListRefsRequest list;
    list.set_inconsistent(true);
    list.SetPrefixFilter("releases/");
    list.set_lightweight(true);
    NPublic::CheckRefAccessResponse access;
    access.set_create(true);
    access.set_fastforwardpush(true);
    access.set_forcepush(true);
    access.set_delete_(true);
    NPublic::ListRefsResponse refs;
    refs.AddRefs();
    refs.AddRefs();

    CheckRows({
        Row(NPublic::ListRefsResponse_Ref(), "", "{}"),
        Row(emptyOid, std::string("\x22\x00", 2), R"({"CommitOid":""})"),
        Row(named, "\x1a\x04main\x22\x02"
                   "ab\x28\xac\x02",
            R"({"Name":"main","CommitOid":"ab","ReflogSeqNo":300})"),
        Row(withCommit, std::string("\x0a\x00\x1a\x04main\x28\xac\x02", 11),
            R"({"Name":"main","Commit":{},"ReflogSeqNo":300})"),
        Row(maxSeqNo, "\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", R"({"ReflogSeqNo":18446744073709551615})"),
        Row(list, "\x08\x01\x12\x09releases/\x18\x01", R"({"Inconsistent":true,"PrefixFilter":"releases/","Lightweight":true})"),
        Row(access, "\x08\x01\x10\x01\x18\x01\x20\x01",
            R"({"Create":true,"FastForwardPush":true,"ForcePush":true,"Delete":true})"),
        Row(refs, std::string("\x0a\x00\x0a\x00", 4), R"({"Refs":[{},{}]})"),
    });
    // Zero is the case value when no member is selected; otherwise the value equals the field
    // number, 1 for Commit and 4 for CommitOid.
    EXPECT_EQ(NPublic::ListRefsResponse_Ref().RefInfo_case(), 0);
    EXPECT_EQ(emptyOid.RefInfo_case(), NPublic::ListRefsResponse_Ref::kCommitOid);
    EXPECT_TRUE(emptyOid.HasCommitOid());
    EXPECT_FALSE(emptyOid.HasCommit());

    NPublic::ListRefsResponse_Ref ref;
    // Commit is followed by CommitOid on the wire, so the latter is kept. The next parse has them
    // reversed and ends with Commit selected.
    ASSERT_TRUE(ref.ParseFromString(std::string("\x0a\x00\x22\x01x", 5)));
    EXPECT_EQ(ref.RefInfo_case(), 4);
    EXPECT_FALSE(ref.HasCommit());
    ASSERT_TRUE(ref.ParseFromString(std::string("\x22\x01x\x0a\x00", 5)));
    EXPECT_EQ(ref.RefInfo_case(), 1);
    // Reading a member that is not selected returns its default and does not change the selection.
    EXPECT_EQ(ref.GetCommitOid(), "");
    ref.MutableCommit()->SetOid("o");
    // Setting one member destroys the other, so a pointer or reference taken from MutableCommit()
    // before this call must not be used after it. GetCommit() then gives an empty default message.
    ref.SetCommitOid("c");
    EXPECT_FALSE(ref.HasCommit());
    EXPECT_EQ(ref.GetCommit().GetOid(), "");
    ref.clear_RefInfo();
    EXPECT_FALSE(ref.HasRefInfo());
}

// Covers log queries, neighbours and reflog messages, then what happens to fields of an unexpected
// wire type and how two requests merge.
TEST(TOrvMessages, HistoryService)
{
    NPublic::IsAncestorResponse yes;
    yes.set_result(true);
    NPublic::LogRequest limit;
    limit.set_limit(300);
    NPublic::LogRequest starts;
    starts.AddStartRevisions("a");
    starts.AddStartRevisions("");
    NPublic::LogRequest v2;
    // The generated lower-case setter folds the mixed-case field name. The number is 11, so its
    // tag is 11 * 8 = 0x58, and the JSON key keeps the original case.
    v2.set_uselogv2_leov2gih8ljfisvsesnbmw(true);
    v2.MutableBefore()->set_seconds(1);
    // Half a second takes a five-byte varint. With its tag, and two bytes for seconds, the
    // timestamp is 8 bytes long, the length written after tag 0x4a.
    v2.MutableBefore()->set_nanos(500000000);
    NPublic::NeighboursResponse current;
    current.MutableCurrent();
    NPublic::ReflogRecord record;
    record.SetName("main");
    record.set_seqno(7);
    record.set_type(NPublic::ReflogRecord::TypeFastForwardPush);
    NPublic::ReflogRecord oids;
    oids.SetBeforeOid("a");
    oids.SetAfterOid("b");
    NPublic::ReflogRecord stamp;
    // Touching the timestamp makes it present though both its fields are zero, so a reader can
    // tell it from a record that has no timestamp.
    stamp.MutableTimestamp();
    NPublic::ReflogItem item;
    // BeforeCommit is field 6 and AfterCommit is field 5: the bytes hold "a" before "b", the JSON
    // the reverse.
    item.MutableBeforeCommit()->SetOid("b");
    item.MutableAfterCommit()->SetOid("a");

    CheckRows({
        Row(NPublic::LogRequest(), "", "{}"),
        Row(NPublic::IsAncestorResponse(), "", "{}"),
        Row(yes, "\x08\x01", R"({"Result":true})"),
        Row(limit, "\x20\xac\x02", R"({"Limit":300})"),
        Row(starts, std::string("\x0a\x01"
                                "a\x0a\x00",
                        5),
            R"({"StartRevisions":["a",""]})"),
        Row(v2, "\x4a\x08\x08\x01\x10\x80\xca\xb5\xee\x01\x58\x01",
            R"({"Before":{"seconds":1,"nanos":500000000},"UseLogV2_LEov2gIH8lJfisVSesNBMw":true})"),
        Row(current, std::string("\x12\x00", 2), R"({"Current":{}})"),
        Row(record, "\x0a\x04main\x10\x07\x18\x02", R"({"Name":"main","SeqNo":7,"Type":2})"),
        Row(oids, "\x32\x01"
                  "a\x3a\x01"
                  "b",
            R"({"BeforeOid":"a","AfterOid":"b"})"),
        Row(stamp, std::string("\x2a\x00", 2), R"({"Timestamp":{}})"),
        Row(item, "\x2a\x03\x0a\x01"
                  "a\x32\x03\x0a\x01"
                  "b",
            R"({"BeforeCommit":{"Oid":"b"},"AfterCommit":{"Oid":"a"}})"),
    });
    EXPECT_TRUE(v2.GetUseLogV2_LEov2gIH8lJfisVSesNBMw());
    EXPECT_FALSE(current.HasPrev());
    // Clear also resets the presence of submessages, so the message is again equal to a new one.
    current.Clear();
    EXPECT_FALSE(current.HasCurrent());

    // A declared number with the wrong wire type joins the unknown fields.
    NPublic::LogRequest wrongType;
    // 0x22 is field 4 with a length, but Limit is a varint; 0x18 is field 3 as a varint, but Path
    // is a string. Neither is an error: the parse succeeds, the fields stay at their defaults, and
    // the bytes are written back in the order they came.
    ASSERT_TRUE(wrongType.ParseFromString("\x22\x01x\x18\x01"));
    EXPECT_EQ(wrongType.GetLimit(), 0u);
    EXPECT_EQ(wrongType.SerializeAsString(), "\x22\x01x\x18\x01");

    // Merging appends repeated fields and overwrites only with set values.
    NPublic::LogRequest target;
    target.AddStartRevisions("t");
    target.SetPath("p");
    target.set_limit(5);
    target.MutableAfter()->set_seconds(1);
    NPublic::LogRequest source;
    source.AddStartRevisions("s");
    source.SetAuthor("a");
    source.MutableAfter()->set_nanos(2);
    // StartRevisions becomes "t", "s". The source has no Path or Limit, and a default value cannot
    // be told from an unset one, so the target's "p" and 5 stay. After is merged field by field:
    // seconds from the target, nanos from the source.
    target.MergeFrom(source);
    EXPECT_EQ(Json(target),
        R"({"StartRevisions":["t","s"],"Path":"p","Limit":5,"Author":"a","After":{"seconds":1,"nanos":2}})");
}

// Covers comparison queries and their results, with attention to defaults that are not encoded and
// to SmartSort, whose number differs between requests.
TEST(TOrvMessages, DiffService)
{
    NPublic::ChangelistRequest query;
    query.SetToRevision("r123");
    // FlatPath is 0, the default, so setting it leaves no trace in the bytes or the JSON. A reader
    // cannot tell it from a mode that was never set.
    query.set_mode(NPublic::FlatPath);
    NPublic::DiffRequest diff;
    diff.SetToRevision("r2");
    diff.set_mode(NPublic::FlatContent);
    // SmartSort is field 10 here, tag 0x50, but field 5 in DiffstatRequest, tag 0x28. The encoded
    // bytes of one request type must not be read as the other.
    diff.set_smartsort(true);
    diff.set_contextsize(3);
    NPublic::DiffRequest tail;
    tail.set_diffwithnull(true);
    tail.set_smartsort(true);
    NPublic::ChangelistResponse_Change move;
    move.SetPath("b");
    move.set_change(NPublic::ChangelistResponse::Move);
    move.MutableSource()->SetPath("a");
    NPublic::ChangelistResponse_Change emptySource;
    emptySource.MutableSource();
    NPublic::ChangelistResponse_SideMeta size;
    size.set_size(300);
    NPublic::ChangelistResponse filtered;
    filtered.set_pathsfiltered(true);
    // A copy, so the change added next does not appear in the row that checks filtered.
    NPublic::ChangelistResponse both = filtered;
    both.AddChanges()->set_change(NPublic::ChangelistResponse::Add);
    NPublic::ChangelistRequest paths;
    paths.AddPathFilter("a");
    paths.AddPathFilter("");
    NPublic::DiffstatRequest diffstat;
    diffstat.set_smartsort(true);
    NPublic::DiffstatResponse_DiffstatFile deletions;
    deletions.set_deletions(5);
    NPublic::DiffResponse ff;
    // The data is one byte that is not valid UTF-8. The JSON sink is expected to pass it through
    // unescaped, so the expected JSON is an ordinary literal: a raw string would hold the
    // characters of the escape instead of the byte.
    ff.set_data("\xff");
    NPublic::GetUserInfoResponse_Whitelist whitelist;
    whitelist.SetName("w");
    whitelist.AddAllowedPaths("x/");

    CheckRows({
        Row(query, "\x12\x04r123", R"({"ToRevision":"r123"})"),
        Row(diff, "\x12\x02r2\x20\x02\x28\x03\x50\x01", R"({"ToRevision":"r2","Mode":2,"SmartSort":true,"ContextSize":3})"),
        Row(tail, "\x48\x01\x50\x01", R"({"SmartSort":true,"DiffWithNull":true})"),
        Row(move, "\x0a\x01"
                  "b\x10\x05\x22\x03\x0a\x01"
                  "a",
            R"({"Path":"b","Change":5,"Source":{"Path":"a"}})"),
        Row(NPublic::ChangelistResponse_Change(), "", "{}"),
        Row(emptySource, std::string("\x22\x00", 2), R"({"Source":{}})"),
        Row(size, "\x08\xac\x02", R"({"Size":300})"),
        Row(filtered, "\x10\x01", R"({"PathsFiltered":true})"),
        Row(both, "\x0a\x02\x10\x02\x10\x01", R"({"Changes":[{"Change":2}],"PathsFiltered":true})"),
        Row(paths, std::string("\x1a\x01"
                               "a\x1a\x00",
                       5),
            R"({"PathFilter":["a",""]})"),
        Row(diffstat, "\x28\x01", R"({"SmartSort":true})"),
        Row(deletions, "\x18\x05", R"({"Deletions":5})"),
        Row(ff, "\x0a\x01\xff", "{\"Data\":\"\xff\"}"),
        Row(NPublic::DiffResponse(), "", "{}"),
        Row(NPublic::GetUserInfoResponse(), "", "{}"),
        Row(whitelist, "\x0a\x01w\x12\x02x/", R"({"Name":"w","AllowedPaths":["x/"]})"),
    });
    EXPECT_EQ(move.GetChange(), NPublic::ChangelistResponse::Move);
    // Type was never set and reads as the zero value, TreeEntryFile, so an entry type alone does
    // not show that the sender filled it in. Submessages do have presence, as the next two checks
    // show.
    EXPECT_EQ(move.GetType(), NPublic::TreeEntryFile);
    EXPECT_TRUE(move.HasSource());
    EXPECT_FALSE(move.HasBeforeMeta());
    EXPECT_EQ(both.ChangesSize(), 1u);
    EXPECT_TRUE(both.GetPathsFiltered());
    EXPECT_TRUE(diff.GetSmartSort());

    // Two whitelist types with the same fields read each other's bytes.
    NPublic::CheckPathsInOutstaffResponse_Whitelist other;
    // Works because the encoding carries field numbers and wire types but no message name: both
    // types have a string as field 1 and a repeated string as field 2.
    ASSERT_TRUE(other.ParseFromString(whitelist.SerializeAsString()));
    EXPECT_EQ(other.GetName(), "w");
    EXPECT_EQ(other.GetAllowedPaths(0), "x/");

    NPublic::DiffstatResponse bad;
    // The invalid byte sits in a string of a nested element: the outer length 3 covers tag, length
    // 1 and 0xff. A failure inside a submessage fails the whole parse.
    EXPECT_FALSE(bad.ParseFromString("\x0a\x03\x0a\x01\xff"));
    NPublic::ChangelistResponse badChange;
    EXPECT_FALSE(badChange.ParseFromString("\x0a\x03\x0a\x01\xff"));
}

// Death tests run the statement in a child process, so the abort does not end the test run. gtest
// runs suites with the DeathTest suffix before the others.
TEST(TOrvMessagesDeathTest, IndexBeyondInt)
{
    NPublic::ChangelistResponse response;
    // The accessor takes a size_t, and the list is empty, so 2147483647 is far out of range. The
    // child's error output must match "_index <", so a crash for some other reason does not
    // satisfy the test.
    EXPECT_DEATH(response.GetChanges(static_cast<size_t>(std::numeric_limits<int>::max())), "_index <");
}

// Feeds the same text-format messages to the native code and to Python, and also compares the
// serialized file descriptors, so that the two sides cannot drift apart unnoticed.
TEST(TOrvSchema, SameAsPython)
{
    // Each case names a message and gives its content in protobuf text format. The content aims at
    // edges: the largest uint32 and uint64, zero and 0xff bytes, an undeclared enum number, a
    // non-ASCII author, empty submessages and a selected but empty oneof string. Adjacent raw
    // strings are joined without a separator, so the space at the end of a piece keeps two fields
    // apart.
    const std::vector<NProtoBufTesting::TCase> cases = {
        {"DUda.NPublic.ChangelistRequest", R"(ToRevision: "r123" Mode: FlatPath)"},
        {"DUda.NPublic.ChangelistResponse",
            R"(Changes { Path: "my/some/a.py" Change: Modify Type: TreeEntryDir Source { Path: "s" SvnRevision: 5 } )"
            R"(Replaced: true BeforeOid: "b" AfterOid: "a" BeforeMeta {} AfterMeta { Size: 1 Encrypted: true } } )"
            R"(Changes { Change: 9 } PathsFiltered: true)"},
        {"DUda.NPublic.DiffRequest",
            R"(FromRevision: "r1" ToRevision: "r2" PathFilter: "a" PathFilter: "" Mode: TreeAwareContent SmartSort: true )"
            R"(ContextSize: 4294967295 IgnoreWhitespace: true IgnoreWhitespaceChange: true IgnoreWhitespaceEOL: true )"
            R"(DiffWithNull: true)"},
        {"DUda.NPublic.ReadFileResponse", R"(Data: "\000\377")"},
        {"DUda.NPublic.ReadFileResponse", R"(Header { Oid: "o" FileSize: 18446744073709551615 })"},
        {"DUda.NPublic.GetCommitResponse",
            R"(Commit { Oid: "o" TreeOid: "t" ParentOids: "p1" ParentOids: "p2" Timestamp { seconds: 9 } Author: "é" )"
            R"(Committer: "c" Message: "m" SvnRevision: 7 Attributes { Name: "n" Value: "v" } })"},
        {"DUda.NPublic.CherryPickResponse",
            R"(Status { code: 9 message: "m" details { type_url: "t" value: "\001" } } Commits {} )"
            R"(ReflogRecord { SeqNo: 1 Type: TypeDelete Pusher: "p" Timestamp {} BeforeCommit {} AfterCommit { Oid: "x" } } )"
            R"(Conflicts { Path: "c" Type: TypeMode Our { Type: TreeEntryNone } Their {} Base { Size: 2 } })"},
        {"DUda.NPublic.ListRefsResponse", R"(Refs { Name: "n" CommitOid: "" LastChanged {} ReflogSeqNo: 3 } Refs { Commit {} })"},
        {"DUda.NPublic.LogRequest",
            R"(StartRevisions: "a" HideRevisions: "" Limit: 1 FullTopo: true Before {} After { nanos: 1 } )"
            R"(UseLogV2_LEov2gIH8lJfisVSesNBMw: true)"},
        {"DUda.NPublic.NeighboursResponse", R"(Current { Commit {} } Next { Path: "p" })"},
        {"DUda.NPublic.ReflogRecord", R"(Name: "main" SeqNo: 7 Type: TypeFastForwardPush Timestamp {} AfterOid: "b")"},
        {"DUda.NPublic.CheckPathsInOutstaffResponse", R"(Whitelists { Name: "w" AllowedPaths: "a" AllowedPaths: "b" })"},
        {"DUda.NPublic.DiffstatResponse", R"(Files { Path: "f" Additions: 1 Deletions: 2 } PathsFiltered: true)"},
        {"DUda.NPublic.StatResponse", R"(Name: "n" Encrypted: true FileOid: "f" LastChanged {})"},
    };
    // Encoded once, ahead of the loop, since the native result does not depend on the Python
    // implementation it is compared with.
    std::vector<std::string> nativeBytes;
    for (const auto& testCase : cases) {
        nativeBytes.push_back(NProtoBufTesting::NativeWireBytes(testCase));
    }
    // The tables are symbols that the C++ generator emits, named after the .proto path with "/"
    // written as _2f and "." as _2e. Each holds the serialized descriptor of its file. Renaming or
    // moving a .proto changes both the key and the symbol.
    const std::vector<std::pair<std::string, const google::protobuf::internal::DescriptorTable*>> files = {
        {"orv/api/public/shared.proto", &descriptor_table_orv_2fapi_2fpublic_2fshared_2eproto},
        {"orv/api/public/message.proto", &descriptor_table_orv_2fapi_2fpublic_2fmessage_2eproto},
        {"orv/api/public/repo.proto", &descriptor_table_orv_2fapi_2fpublic_2frepo_2eproto},
        {"google/rpc/status.proto", &descriptor_table_google_2frpc_2fstatus_2eproto},
    };
    // Runs the whole comparison under both backends of the Python library, as each has its own
    // parser and encoder.
    for (const char* implementation : {"cpp", "python"}) {
        const auto mirror = NProtoBufTesting::RunPythonMirror(
            implementation,
            {"orv.api.public.shared_pb2", "orv.api.public.message_pb2", "orv.api.public.repo_pb2",
                "google.rpc.status_pb2"},
            cases);
        for (const auto& [name, table] : files) {
            // Fatal, because at() on the next line would throw for a missing file.
            ASSERT_TRUE(mirror.Descriptors.count(name)) << name;
            // The size is passed explicitly, as the serialized descriptor is binary and may
            // contain zero bytes.
            EXPECT_EQ(mirror.Descriptors.at(name), std::string(table->descriptor, table->size))
                << name << " under " << implementation;
        }
        // The results are matched to the cases by position, so the sizes must agree before the
        // loop indexes them.
        ASSERT_EQ(mirror.CaseBytes.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            // The message names the case text and the backend, which tells whether one Python
            // implementation differs or both do.
            EXPECT_EQ(mirror.CaseBytes[i], nativeBytes[i]) << cases[i].Text << " under " << implementation;
        }
    }
}
}
