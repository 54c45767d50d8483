/*
 * Pins the zivozer protobuf API from three sides: the schema as descriptors see it, the custom
 * options attached to it, and the bytes and JSON that messages produce. The schema tests look up
 * messages, files and services by name in the generated pool and compare them with signature
 * strings held in local tables. The option and message tests build or parse values through the
 * generated classes and compare exact output. The last test replays the comparison against Python,
 * checking descriptor bytes and encoded cases under two implementations. The tests share no
 * mutable state, so they can run in any order, but an intended schema change usually has to be
 * made in several of these tables at once.
 */
#include <zivozer/api/executor.pb.h>
#include <zivozer/api/mem.pb.h>
#include <zivozer/api/sched.pb.h>
#include <zivozer/api/spy.pb.h>
#include <zivozer/api/zivozer.pb.h>

#include <library/cpp/protobuf/testing/json_sink.h>
#include <library/cpp/protobuf/testing/python_mirror.h>
#include <library/cpp/protobuf/testing/schema_signature.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>

#include <gtest/gtest.h>

#include <functional>

namespace {
using google::protobuf::DescriptorPool;
using NProtoBufTesting::Json;
using NProtoBufTesting::MessageSignature;

// Looks a message up by its full dotted name, with a nested type qualified by its parent as in
// zivozer.Requirements.DrovikRequirements. The result belongs to the generated pool and must not
// be deleted. It is null for an unknown name, so callers have to check it.
const google::protobuf::Descriptor* Message(const std::string& name)
{
    const google::protobuf::Descriptor* descriptor = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    // EXPECT is used because the fatal ASSERT macros only compile in functions returning void. The
    // failure is recorded here and the null still reaches the caller.
    EXPECT_NE(descriptor, nullptr) << name;
    return descriptor;
}

std::string Bytes(const google::protobuf::MessageLite& message)
{
    return message.SerializeAsString();
}

// Compares each message with a one-line signature, so a changed field name, type, number or oneof
// in that text shows up as a readable string difference.
TEST(TZivozerSchema, Messages)
{
    struct TRow
    {
        const char* Name;
        // Fields written as "type name = number" and joined by "; ", with "(oneof x)" after a
        // member of a oneof. An empty string stands for a message without fields.
        const char* Signature;
    };
    // Numbers need not start at 1: JobResult begins at 2, and WireAndJson relies on that gap when
    // it feeds the message a field 1.
    const TRow rows[] = {
        {"zivozer.PythonError", "string et = 1; bytes ev = 2; string tb = 3"},
        {"zivozer.JobResult",
            "google.protobuf.Any output = 2; bool success = 3; string error = 4; bool is_python_error = 5; "
            "zivozer.PythonError python_error = 6"},
        {"zivozer.ServiceRef", "string address = 1; string client = 2"},
        {"zivozer.LocalService", "string register = 1; string impl = 2; string client = 3"},
        {"zivozer.ContextEntry", "string name = 1; google.protobuf.Any any = 2; string service_name_ctx = 3"},
        {"zivozer.Context", "repeated zivozer.ContextEntry entries = 1"},
        {"zivozer.Requirements",
            "int64 disk = 1; int64 cpu = 2; int64 ram = 3; int64 tmpfs = 4; "
            "zivozer.Requirements.DrovikRequirements drovik = 5; int64 ttl = 6"},
        {"zivozer.Requirements.DrovikRequirements",
            "int64 container_resource = 1; string client_tags = 2; string dns = 3"},
        {"zivozer.JobStatement",
            "string name = 1; google.protobuf.Any input = 2; zivozer.Context ctx = 3; "
            "zivozer.Requirements requirements = 4"},
        {"zivozer.JobInstance",
            "string id = 1; string run_id = 2; string parent_id = 3; string description = 4; "
            "zivozer.JobStatement statement = 5"},
        {"zivozer.ServiceError", "string message = 1; google.protobuf.Any details = 2"},
        {"zivozer.EmptyServiceResponse",
            "google.protobuf.Empty result = 1 (oneof response); zivozer.ServiceError error = 2 (oneof response)"},
        {"zivozer.SaveMessage", "string Key = 1; google.protobuf.Any Value = 2"},
        {"zivozer.LoadMessage", "string Key = 1"},
        {"zivozer.MemoryContext", ""},
        {"zivozer.MemoryService", "zivozer.ServiceRef ref = 1"},
        {"zivozer.ExecutorContext", ""},
        {"zivozer.ExecutorService", "zivozer.ServiceRef ref = 1"},
        {"zivozer.ZivozerId", "string id = 1"},
        {"zivozer.JobStatus", "bool ready = 1; zivozer.JobResult result = 2"},
        {"zivozer.SchedulerContext", "zivozer.ExecutorService executor = 1; zivozer.SpyService spy = 2"},
        {"zivozer.SchedulerService", "zivozer.ServiceRef ref = 1"},
        {"zivozer.Event",
            "zivozer.Event.State state = 1; string zivozer_id = 2; string zivozer_name = 3; string parent_id = 4; "
            "string run_id = 5; string metadata = 6"},
        {"zivozer.SpyLog", "repeated zivozer.Event events = 1"},
        {"zivozer.SpyContext", ""},
        {"zivozer.SpyService", "zivozer.ServiceRef ref = 1"},
    };
    for (const TRow& row : rows) {
        // A missing message has already been reported by the lookup, so it is skipped and the
        // remaining rows still run.
        if (const auto* descriptor = Message(row.Name)) {
            EXPECT_EQ(MessageSignature(descriptor), row.Signature) << row.Name;
        }
    }
    // Enums are checked as "name = number" lists, because the number is what goes on the wire.
    EXPECT_EQ(NProtoBufTesting::EnumSignature(zivozer::Domain_descriptor()),
        "NOT_SPECIFIED = 0; LOCAL = 1; DROVIK = 2; ZR = 4; TEST = 5");
    EXPECT_EQ(NProtoBufTesting::EnumSignature(zivozer::Event_State_descriptor()),
        "SCHEDULED = 0; LAUNCHED = 1; FINISHED = 2; SUCCESS = 3; FAILURE = 4");
    // 3 is the hole between DROVIK = 2 and ZR = 4. UndeclaredDomainStaysUnknown uses the same hole
    // for its undeclared value.
    EXPECT_FALSE(zivozer::Domain_IsValid(3));
    EXPECT_TRUE(zivozer::Domain_IsValid(5));
}

// Checks what each .proto file imports and declares. A message moved to another file keeps its
// full name and would still pass Messages, but it fails here.
TEST(TZivozerSchema, Files)
{
    struct TRow
    {
        const char* File;
        // Import paths separated by single spaces, in the order the descriptor lists them, so
        // reordering imports also fails the comparison.
        const char* Imports;
        // Full message names joined by "; ", with a nested message listed right after its parent.
        const char* Messages;
    };
    const TRow rows[] = {
        {"zivozer/api/zivozer.proto",
            "google/protobuf/any.proto google/protobuf/descriptor.proto google/protobuf/empty.proto",
            "zivozer.PythonError; zivozer.JobResult; zivozer.ServiceRef; zivozer.LocalService; zivozer.ContextEntry; "
            "zivozer.Context; zivozer.Requirements; zivozer.Requirements.DrovikRequirements; zivozer.JobStatement; "
            "zivozer.JobInstance; zivozer.ServiceError; zivozer.EmptyServiceResponse"},
        {"zivozer/api/mem.proto", "google/protobuf/any.proto google/protobuf/empty.proto zivozer/api/zivozer.proto",
            "zivozer.SaveMessage; zivozer.LoadMessage; zivozer.MemoryContext; zivozer.MemoryService"},
        {"zivozer/api/executor.proto", "google/protobuf/empty.proto zivozer/api/zivozer.proto",
            "zivozer.ExecutorContext; zivozer.ExecutorService"},
        {"zivozer/api/sched.proto",
            "google/protobuf/empty.proto zivozer/api/executor.proto zivozer/api/spy.proto zivozer/api/zivozer.proto",
            "zivozer.ZivozerId; zivozer.JobStatus; zivozer.SchedulerContext; zivozer.SchedulerService"},
        {"zivozer/api/spy.proto", "google/protobuf/empty.proto zivozer/api/zivozer.proto",
            "zivozer.Event; zivozer.SpyLog; zivozer.SpyContext; zivozer.SpyService"},
    };
    for (const TRow& row : rows) {
        const google::protobuf::FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(row.File);
        // Fatal, unlike the check in Messages, because the lines below dereference the descriptor.
        ASSERT_NE(file, nullptr) << row.File;
        std::string imports;
        for (int i = 0; i < file->dependency_count(); ++i) {
            // The separator goes in front of every import but the first, so two imports a and b
            // give "a b" with no stray space at either end.
            imports += (i ? " " : "") + file->dependency(i)->name();
        }
        EXPECT_EQ(imports, row.Imports) << row.File;
        EXPECT_EQ(NProtoBufTesting::MessageNames(file), row.Messages) << row.File;
        EXPECT_EQ(file->package(), "zivozer");
        // Proto3 is what the later tests build on: zero scalars are left out of the output,
        // strings must be valid UTF-8, and message enum fields keep undeclared numbers.
        EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    }
}

// Pins each RPC's name, request, response and streaming mode, all of which a client and a server
// must agree on.
TEST(TZivozerSchema, Services)
{
    struct TRow
    {
        const char* Name;
        // Methods written as "Name(request) returns (response)" and joined by "; ". The word
        // "stream" marks a streaming side: GetStatus streams both ways, while WaitFor streams only
        // its requests.
        const char* Signature;
    };
    const TRow rows[] = {
        {"zivozer.Memory",
            "GetContext(google.protobuf.Empty) returns (zivozer.MemoryContext); "
            "Inject(zivozer.MemoryContext) returns (google.protobuf.Empty); "
            "Save(zivozer.SaveMessage) returns (google.protobuf.Empty); "
            "Load(zivozer.LoadMessage) returns (google.protobuf.Any)"},
        {"zivozer.Executor",
            "GetContext(google.protobuf.Empty) returns (zivozer.ExecutorContext); "
            "Inject(zivozer.ExecutorContext) returns (google.protobuf.Empty); "
            "Execute(zivozer.JobInstance) returns (zivozer.JobResult)"},
        {"zivozer.Scheduler",
            "GetContext(google.protobuf.Empty) returns (zivozer.SchedulerContext); "
            "Inject(zivozer.SchedulerContext) returns (google.protobuf.Empty); "
            "Instance(zivozer.JobInstance) returns (zivozer.ZivozerId); "
            "Schedule(zivozer.ZivozerId) returns (zivozer.ZivozerId); "
            "GetStatus(stream zivozer.ZivozerId) returns (stream zivozer.JobStatus); "
            "WaitFor(stream zivozer.ZivozerId) returns (google.protobuf.Empty)"},
        {"zivozer.Spy",
            "GetContext(google.protobuf.Empty) returns (zivozer.SpyContext); "
            "Inject(zivozer.SpyContext) returns (google.protobuf.Empty); "
            "Whisper(zivozer.Event) returns (google.protobuf.Empty); "
            "Query(google.protobuf.Empty) returns (zivozer.SpyLog)"},
    };
    for (const TRow& row : rows) {
        const auto* service = DescriptorPool::generated_pool()->FindServiceByName(row.Name);
        // Stops the test before a null descriptor is handed to the signature helper.
        ASSERT_NE(service, nullptr) << row.Name;
        EXPECT_EQ(NProtoBufTesting::ServiceSignature(service), row.Signature) << row.Name;
    }
}

// Checks the custom options twice, first through the file descriptor by position and then through
// the generated C++ identifiers.
TEST(TZivozerOptions, Extensions)
{
    struct TRow
    {
        // Taken from the file by index, so a row's place in the table must match the declaration
        // order in zivozer.proto.
        const google::protobuf::FieldDescriptor* Extension;
        const char* Extendee;
        int Number;
        // The kind of the field, not its declared type: the domain option reads as "enum" here,
        // without the enum's name.
        const char* Type;
    };
    const auto* zivozerFile = zivozer::JobResult::descriptor()->file();
    // Has to come before the table, whose initialisers index extensions 0 to 9. With a smaller
    // count those calls would be out of range.
    ASSERT_EQ(zivozerFile->extension_count(), 10);
    // An extension number only has to be unique within the message it extends. That is why
    // 420210000 can serve both as a message option (zivozer_interface) and as a field option
    // (inject).
    const TRow rows[] = {
        {zivozerFile->extension(0), "google.protobuf.FileOptions", 50000, "string"},
        {zivozerFile->extension(1), "google.protobuf.MessageOptions", 420210000, "bool"},
        {zivozerFile->extension(2), "google.protobuf.MessageOptions", 420210001, "bool"},
        {zivozerFile->extension(3), "google.protobuf.MessageOptions", 420210002, "string"},
        {zivozerFile->extension(4), "google.protobuf.MessageOptions", 420210003, "string"},
        {zivozerFile->extension(5), "google.protobuf.FieldOptions", 420210000, "bool"},
        {zivozerFile->extension(6), "google.protobuf.FieldOptions", 420210001, "bool"},
        {zivozerFile->extension(7), "google.protobuf.FieldOptions", 420210002, "bool"},
        {zivozerFile->extension(8), "google.protobuf.FieldOptions", 420210003, "bool"},
        {zivozerFile->extension(9), "google.protobuf.FieldOptions", 420210004, "enum"},
    };
    // Runs parallel to rows, and the loop below takes its bound from rows alone. A new row
    // therefore needs a name at the same position.
    const char* names[] = {"name", "zivozer_interface", "context", "service", "py_adapter",
        "inject", "input", "output", "show_as_json", "domain"};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const TRow& row = rows[i];
        EXPECT_EQ(row.Extension->name(), names[i]);
        EXPECT_EQ(row.Extension->containing_type()->full_name(), row.Extendee) << names[i];
        EXPECT_EQ(row.Extension->number(), row.Number) << names[i];
        // Converting the expected value to std::string makes this a comparison of text rather than
        // of pointers.
        EXPECT_EQ(row.Extension->type_name(), std::string(row.Type)) << names[i];
    }
    // The native identifiers carry the same numbers.
    EXPECT_EQ(zivozer::name.number(), 50000);
    EXPECT_EQ(zivozer::zivozer_interface.number(), 420210000);
    EXPECT_EQ(zivozer::context.number(), 420210001);
    EXPECT_EQ(zivozer::service.number(), 420210002);
    EXPECT_EQ(zivozer::py_adapter.number(), 420210003);
    EXPECT_EQ(zivozer::inject.number(), 420210000);
    EXPECT_EQ(zivozer::input.number(), 420210001);
    EXPECT_EQ(zivozer::output.number(), 420210002);
    EXPECT_EQ(zivozer::show_as_json.number(), 420210003);
    EXPECT_EQ(zivozer::domain.number(), 420210004);
}

// Checks the values the options hold on the real messages, where Extensions only checks how the
// options are declared. Each row pairs a service message with its context message.
TEST(TZivozerOptions, SetOnTheServiceSchemas)
{
    struct TRow
    {
        const google::protobuf::Descriptor* Service;
        const google::protobuf::Descriptor* Context;
        // The full RPC service name, the same string that Services looks up in the pool. Renaming
        // a service means changing the option as well.
        const char* Name;
        const char* Adapter;
    };
    const TRow rows[] = {
        {zivozer::MemoryService::descriptor(), zivozer::MemoryContext::descriptor(), "zivozer.Memory",
            "zivozer.domain.adapter:Memory"},
        {zivozer::ExecutorService::descriptor(), zivozer::ExecutorContext::descriptor(), "zivozer.Executor",
            "zivozer.domain.adapter:Executor"},
        {zivozer::SchedulerService::descriptor(), zivozer::SchedulerContext::descriptor(), "zivozer.Scheduler",
            "zivozer.domain.adapter:Scheduler"},
        {zivozer::SpyService::descriptor(), zivozer::SpyContext::descriptor(), "zivozer.Spy",
            "zivozer.domain.adapter:Spy"},
    };
    for (const TRow& row : rows) {
        const auto& options = row.Service->options();
        EXPECT_EQ(options.GetExtension(zivozer::service), row.Name);
        EXPECT_EQ(options.GetExtension(zivozer::py_adapter), row.Adapter);
        // Reading an unset option yields its default, false for a bool and "" for a string. These
        // negative checks therefore accept both an absent option and one explicitly set to its
        // default.
        EXPECT_FALSE(options.GetExtension(zivozer::context));
        EXPECT_TRUE(row.Service->FindFieldByName("ref")->options().GetExtension(zivozer::inject));
        EXPECT_TRUE(row.Context->options().GetExtension(zivozer::context));
        EXPECT_EQ(row.Context->options().GetExtension(zivozer::py_adapter), "");
    }
    // The scheduler's context fields carry no options.
    const auto* executorField = zivozer::SchedulerContext::descriptor()->FindFieldByName("executor");
    EXPECT_FALSE(executorField->options().GetExtension(zivozer::inject));
    // NOT_SPECIFIED is the zero value of Domain, which is what an unset domain option reads as.
    EXPECT_EQ(executorField->options().GetExtension(zivozer::domain), zivozer::NOT_SPECIFIED);
}

// Shows how an enum option treats a number the enum does not declare. Unlike the state field of
// Event, which keeps such a number, the option stays unset and the value goes to the unknown
// fields.
TEST(TZivozerOptions, UndeclaredDomainStaysUnknown)
{
    google::protobuf::FieldOptions options;
    // Field 420210004, varint: tag (420210004 << 3) = 3361680032.
    const std::string wire = "\xa0\xd5\xfc\xc2\x0c";
    ASSERT_TRUE(options.ParseFromString(wire + "\x05"));
    EXPECT_EQ(options.GetExtension(zivozer::domain), zivozer::TEST);
    // ParseFromString clears the message first, so the 5 read above is gone and cannot hide the
    // outcome of parsing 3.
    ASSERT_TRUE(options.ParseFromString(wire + "\x03"));
    EXPECT_FALSE(options.HasExtension(zivozer::domain));
    EXPECT_EQ(options.GetExtension(zivozer::domain), zivozer::NOT_SPECIFIED);
    // The undeclared value is not dropped: it sits in the unknown fields as one entry.
    EXPECT_EQ(options.unknown_fields().field_count(), 1);
}

// Fixes bytes, JSON and presence for the messages of zivozer.proto, and exercises the capitalised
// accessor aliases (Hasoutput, Getsuccess) next to the standard ones.
TEST(TZivozerMessages, WireAndJson)
{
    // JobResult: success with a packed output whose value is empty.
    zivozer::JobResult result;
    result.set_success(true);
    result.mutable_output()->set_type_url("type.googleapis.com/zivozer.JobStatement");
    // The Any is printed as an ordinary message with its own fields and is not unpacked by its
    // type URL. Its empty value is left out, like other fields at their default.
    EXPECT_EQ(Json(result), R"({"output":{"type_url":"type.googleapis.com/zivozer.JobStatement"},"success":true})");
    EXPECT_TRUE(result.Hasoutput());
    EXPECT_TRUE(result.Getsuccess());
    EXPECT_FALSE(result.Getis_python_error());
    EXPECT_FALSE(result.Haspython_error());

    // A field 1 on the wire survives as an unknown field, written after the known ones.
    zivozer::JobResult withUnknown;
    // 18 01 is field 3 (success) with varint 1. 0a 01 x is field 1, length-delimited, with one
    // byte, and JobResult declares no such field.
    ASSERT_TRUE(withUnknown.ParseFromString(std::string("\x18\x01\x0a\x01x", 5)));
    EXPECT_TRUE(withUnknown.success());
    EXPECT_EQ(Bytes(withUnknown), std::string("\x18\x01\x0a\x01x", 5));
    // Unknown fields are kept in the bytes but do not appear in the JSON.
    EXPECT_EQ(Json(withUnknown), R"({"success":true})");

    // EmptyServiceResponse: an empty result is still present.
    zivozer::EmptyServiceResponse response;
    // Calling the mutable accessor is enough to select this oneof member. The message is then
    // written as tag 0a with length 0, which keeps "succeeded with nothing" distinct from "no
    // response set".
    response.mutable_result();
    EXPECT_EQ(Bytes(response), std::string("\x0a\x00", 2));
    EXPECT_TRUE(response.Hasresult());
    EXPECT_EQ(response.response_case(), zivozer::EmptyServiceResponse::kResult);
    EXPECT_EQ(Json(response), R"({"result":{}})");
    // Members of a oneof exclude each other, so touching error discards result.
    response.mutable_error()->set_message("m");
    EXPECT_FALSE(response.Hasresult());
    EXPECT_TRUE(response.Haserror());
    EXPECT_EQ(response.Geterror().Getmessage(), "m");

    // Requirements at zero write nothing.
    zivozer::Requirements requirements;
    requirements.mutable_drovik();
    // Without this call the empty submessage would count as present and be written as 2a 00, field
    // 5 with length 0.
    requirements.clear_drovik();
    EXPECT_EQ(Bytes(requirements), "");
    EXPECT_EQ(Json(requirements), "{}");
    requirements.mutable_drovik()->set_dns("dns64");
    requirements.set_ttl(-1);
    // The int64 comes out as a bare number, whereas the standard protobuf JSON mapping puts 64-bit
    // integers in quotes.
    EXPECT_EQ(Json(requirements), R"({"drovik":{"dns":"dns64"},"ttl":-1})");
    EXPECT_EQ(requirements.Getdrovik().Getdns(), "dns64");

    // The field "register": standard accessors with an underscore, the alias without.
    zivozer::LocalService local;
    // The word register is reserved in C++, so the generated setter carries a trailing underscore.
    // The JSON key below still uses the schema name.
    local.set_register_("zivozer.api.mem_pb2_grpc:add_MemoryServicer_to_server");
    local.Setimpl(TString("zivozer.domain.local:LocalMemory"));
    EXPECT_EQ(local.Getregister(), local.register_());
    EXPECT_EQ(Json(local), R"({"register":"zivozer.api.mem_pb2_grpc:add_MemoryServicer_to_server",)"
                           R"("impl":"zivozer.domain.local:LocalMemory"})");
}

// Entries form a list, not a map: the name "sched" is added twice and both copies must survive the
// round trip in their places.
TEST(TZivozerMessages, ContextKeepsEntryOrder)
{
    zivozer::Context context;
    for (const char* name : {"sched", "mem", "sched"}) {
        zivozer::ContextEntry* entry = context.Addentries();
        entry->Setname(TString(name));
        entry->set_service_name_ctx("SchedulerService");
    }
    zivozer::Context parsed;
    ASSERT_TRUE(parsed.ParseFromString(context.SerializeAsString()));
    // Fatal, so that the indexed reads below cannot run past the end of a shorter list.
    ASSERT_EQ(parsed.entriesSize(), 3u);
    EXPECT_EQ(parsed.Getentries(0).Getname(), "sched");
    EXPECT_EQ(parsed.Getentries(1).Getname(), "mem");
    EXPECT_EQ(parsed.Getentries(2).Getservice_name_ctx(), "SchedulerService");
    // Touching the submessage makes it present though empty, so only the middle entry gains
    // "any":{}. It is printed between name and service_name_ctx, in field number order.
    parsed.Mutableentries(1)->mutable_any();
    EXPECT_TRUE(parsed.Getentries(1).Hasany());
    EXPECT_EQ(Json(parsed),
        R"({"entries":[{"name":"sched","service_name_ctx":"SchedulerService"},)"
        R"({"name":"mem","any":{},"service_name_ctx":"SchedulerService"},)"
        R"({"name":"sched","service_name_ctx":"SchedulerService"}]})");
}

// Contrasts bytes with string: ev may hold arbitrary data, while a proto3 string with malformed
// UTF-8 can be serialised but is refused when parsed.
TEST(TZivozerMessages, Utf8)
{
    // c3 opens a two-byte sequence whose second byte must lie between 80 and bf. 28 does not, so
    // the pair is malformed.
    const std::string invalid("\xc3\x28", 2);
    zivozer::PythonError error;
    error.set_ev(invalid + "\xff");
    zivozer::PythonError parsed;
    ASSERT_TRUE(parsed.ParseFromString(error.SerializeAsString())); // bytes are not text
    EXPECT_EQ(parsed.Getev(), invalid + "\xff");

    error.set_et(invalid);
    const std::string wire = error.SerializeAsString(); // logged, written all the same
    // et is field 1 and comes first: tag 0a, length 2, then the two malformed bytes unchanged.
    EXPECT_EQ(wire.substr(0, 4), std::string("\x0a\x02\xc3\x28", 4));
    EXPECT_FALSE(parsed.ParseFromString(wire));

    zivozer::ZivozerId id;
    // The same four bytes work for both messages below, because each has a string as field 1.
    EXPECT_FALSE(id.ParseFromString(std::string("\x0a\x02\xc3\x28", 4)));
    zivozer::SaveMessage save;
    EXPECT_FALSE(save.ParseFromString(std::string("\x0a\x02\xc3\x28", 4)));
}

// Table test in which every row holds a message, its expected bytes and its expected JSON.
TEST(TZivozerServiceMessages, WireAndJson)
{
    struct TRow
    {
        // The rows hold messages of different types, so each message is hidden behind two
        // callables that return strings.
        std::function<std::string()> Serialize;
        std::function<std::string()> Print;
        std::string Wire;
        std::string Json;
    };
    // The message is taken by value and copied into both lambdas. A row therefore keeps the state
    // its message had when the table was built, and the encoding runs only in the loop below.
    auto row = [](auto message, std::string wire, std::string json) {
        return TRow{[message] { return message.SerializeAsString(); }, [message] { return Json(message); },
            std::move(wire), std::move(json)};
    };

    zivozer::SaveMessage saveEmptyValue;
    // Makes an empty Any present, which is written as 12 00. The default SaveMessage in the table
    // writes nothing at all.
    saveEmptyValue.MutableValue();
    zivozer::SaveMessage saveKey;
    saveKey.SetKey("k");
    saveKey.mutable_value()->set_type_url("t");
    zivozer::MemoryService memoryWithRef;
    memoryWithRef.mutable_ref();
    zivozer::JobStatus ready;
    ready.set_ready(true);
    // The nested result is 22 01 65, field 4 with the single byte "e". The outer message wraps it
    // as 12 03, giving seven bytes together with 08 01 for ready.
    ready.mutable_result()->set_error("e");
    zivozer::SchedulerContext onlySpy;
    onlySpy.mutable_spy();
    zivozer::SchedulerContext both;
    // Lengths nest outwards: the address has 28 bytes (1c), its ServiceRef adds a tag and a length
    // for 30 (1e), and the ExecutorService adds two more for 32 (20).
    both.mutable_executor()->mutable_ref()->set_address("unix:///tmp/zivozer_server_1");
    both.mutable_spy();
    zivozer::Event failure;
    failure.set_state(zivozer::Event::FAILURE);
    failure.set_zivozer_id("id");
    failure.set_metadata("m\n");
    zivozer::Event negative;
    // Negative enum values are sign-extended to 64 bits before encoding, so -1 takes ten varint
    // bytes: nine ff and a final 01.
    negative.set_state(static_cast<zivozer::Event_State>(-1));
    zivozer::SpyLog log;
    // An element with nothing set still counts. It is written as 0a 00 and printed as {}, so the
    // number and positions of events are kept.
    log.Addevents();
    log.Addevents()->set_run_id("r");

    // Expected bytes containing a zero byte are given an explicit length, since a plain literal
    // would be cut off at the first zero. The "e" in the JobStatus row is a separate literal
    // because e is a hex digit and would otherwise be read as part of the \x01 escape.
    const TRow rows[] = {
        row(zivozer::SaveMessage(), "", "{}"),
        row(saveEmptyValue, std::string("\x12\x00", 2), R"({"Value":{}})"),
        row(saveKey, std::string("\x0a\x01k\x12\x03\x0a\x01t", 8), R"({"Key":"k","Value":{"type_url":"t"}})"),
        row(zivozer::LoadMessage(), "", "{}"),
        row(zivozer::MemoryContext(), "", "{}"),
        row(zivozer::MemoryService(), "", "{}"),
        row(memoryWithRef, std::string("\x0a\x00", 2), R"({"ref":{}})"),
        row(zivozer::ExecutorContext(), "", "{}"),
        row(zivozer::ZivozerId(), "", "{}"),
        row(zivozer::JobStatus(), "", "{}"),
        row(ready, std::string("\x08\x01\x12\x03\x22\x01"
                               "e",
                       7),
            R"({"ready":true,"result":{"error":"e"}})"),
        row(onlySpy, std::string("\x12\x00", 2), R"({"spy":{}})"),
        row(both, "\x0a\x20\x0a\x1e\x0a\x1cunix:///tmp/zivozer_server_1" + std::string("\x12\x00", 2),
            R"({"executor":{"ref":{"address":"unix:///tmp/zivozer_server_1"}},"spy":{}})"),
        row(zivozer::Event(), "", "{}"),
        row(failure, "\x08\x04\x12\x02id\x32\x02m\n", R"({"state":4,"zivozer_id":"id","metadata":"m\n"})"),
        row(negative, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", R"({"state":-1})"),
        row(zivozer::SpyLog(), "", "{}"),
        row(log, std::string("\x0a\x00\x0a\x03\x2a\x01r", 7), R"({"events":[{},{"run_id":"r"}]})"),
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        // Rows have no name of their own, so a failure is reported by its index in the table
        // above.
        EXPECT_EQ(rows[i].Serialize(), rows[i].Wire) << "row " << i;
        EXPECT_EQ(rows[i].Print(), rows[i].Json) << "row " << i;
    }

    // Any non-zero varint reads as true and is written back as 1.
    zivozer::JobStatus status;
    ASSERT_TRUE(status.ParseFromString("\x08\x07"));
    EXPECT_TRUE(status.Getready());
    EXPECT_EQ(status.SerializeAsString(), "\x08\x01");
    // An undeclared state keeps its number.
    zivozer::Event event;
    ASSERT_TRUE(event.ParseFromString("\x08\x09"));
    // 9 lies outside the declared states 0 to 4, yet it is kept in the field itself, written back
    // and printed as a number.
    EXPECT_EQ(event.Getstate(), 9);
    EXPECT_EQ(event.SerializeAsString(), "\x08\x09");
    EXPECT_EQ(Json(event), R"({"state":9})");
}

// Encodes the same text-format cases natively and in Python and requires identical bytes, after
// checking that both sides carry the same descriptors.
TEST(TZivozerSchema, SameAsPython)
{
    // The cases lean on spots where encoders could differ: present but empty submessages, negative
    // integers, undeclared enum values, non-ASCII text and a message with no content. In the raw
    // strings, escapes such as \377 reach the text-format parser untouched by the C++ compiler.
    const std::vector<NProtoBufTesting::TCase> cases = {
        {"zivozer.JobResult", R"(output { type_url: "t" value: "\001\377" } success: true error: "é")"},
        {"zivozer.JobInstance",
            R"(id: "1" run_id: "2" parent_id: "3" description: "d" statement { name: "RemoteExec" )"
            R"(ctx { entries { name: "sched" any {} service_name_ctx: "SchedulerService" } entries { name: "mem" } } )"
            R"(requirements { disk: 1 cpu: -2 drovik { container_resource: 3 client_tags: "GENERIC" } ttl: 9 } })"},
        {"zivozer.LocalService", R"(register: "a:b" impl: "c:d" client: "e:f")"},
        {"zivozer.EmptyServiceResponse", R"(result {})"},
        {"zivozer.EmptyServiceResponse", R"(error { message: "x" details { type_url: "u" } })"},
        {"zivozer.PythonError", R"(et: "builtins:ValueError" ev: "\200\004" tb: "Traceback")"},
        {"zivozer.SaveMessage", R"(Key: "k" Value {})"},
        {"zivozer.JobStatus", R"(ready: true result { success: true python_error {} })"},
        {"zivozer.SchedulerContext", R"(spy { ref { address: "unix:///x" client: "c" } })"},
        {"zivozer.SpyLog", R"(events { state: FAILURE zivozer_id: "a" } events {} events { state: 7 })"},
        {"zivozer.Event", R"(state: -1)"},
        {"zivozer.MemoryContext", ""},
    };
    // Computed once, outside the implementation loop, so both Python runs are measured against the
    // same native result.
    std::vector<std::string> nativeBytes;
    for (const auto& testCase : cases) {
        nativeBytes.push_back(NProtoBufTesting::NativeWireBytes(testCase));
    }
    // The generated symbol names encode the file path, with _2f for a slash and _2e for a dot. A
    // renamed or moved .proto file changes them.
    const std::vector<std::pair<std::string, const google::protobuf::internal::DescriptorTable*>> files = {
        {"zivozer/api/zivozer.proto", &descriptor_table_zivozer_2fapi_2fzivozer_2eproto},
        {"zivozer/api/mem.proto", &descriptor_table_zivozer_2fapi_2fmem_2eproto},
        {"zivozer/api/executor.proto", &descriptor_table_zivozer_2fapi_2fexecutor_2eproto},
        {"zivozer/api/sched.proto", &descriptor_table_zivozer_2fapi_2fsched_2eproto},
        {"zivozer/api/spy.proto", &descriptor_table_zivozer_2fapi_2fspy_2eproto},
    };
    for (const char* implementation : {"cpp", "python"}) {
        // The module list has to cover each file in the table above, because the descriptors are
        // looked up by those paths in the result.
        const auto mirror = NProtoBufTesting::RunPythonMirror(
            implementation,
            {"zivozer.api.zivozer_pb2", "zivozer.api.mem_pb2", "zivozer.api.executor_pb2",
                "zivozer.api.sched_pb2", "zivozer.api.spy_pb2"},
            cases);
        for (const auto& [name, table] : files) {
            // Checked first because at() throws on a missing key, which would hide which file was
            // absent.
            ASSERT_TRUE(mirror.Descriptors.count(name)) << name;
            // The table holds the serialised file descriptor embedded in the C++ code. It is
            // binary, so its length comes from the size field and not from a terminator.
            EXPECT_EQ(mirror.Descriptors.at(name), std::string(table->descriptor, table->size))
                << name << " under " << implementation;
        }
        // Results are matched to cases by position alone, so the counts must agree before the loop
        // indexes both lists.
        ASSERT_EQ(mirror.CaseBytes.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(mirror.CaseBytes[i], nativeBytes[i]) << cases[i].Text << " under " << implementation;
        }
    }
}
}
