#include <zivozer/basic/proto/remote_exec.pb.h>

#include <library/cpp/protobuf/testing/json_sink.h>
#include <library/cpp/protobuf/testing/python_mirror.h>
#include <library/cpp/protobuf/testing/schema_signature.h>

#include <gtest/gtest.h>

namespace {
using NProtoBufTesting::Json;

TEST(TRemoteExecSchema, Shape)
{
    const auto* file = RemoteExec::descriptor()->file();
    EXPECT_EQ(file->package(), "");
    EXPECT_EQ(NProtoBufTesting::MessageNames(file), "RemoteExecContext; RemoteExec");
    EXPECT_EQ(NProtoBufTesting::MessageSignature(RemoteExecContext::descriptor()),
        "zivozer.SchedulerService sched = 2");
    EXPECT_EQ(NProtoBufTesting::MessageSignature(RemoteExec::descriptor()),
        "RemoteExecContext ctx = 1; zivozer.JobStatement input = 2; zivozer.JobResult output = 3; "
        "zivozer.Requirements requirements = 4");
    EXPECT_TRUE(RemoteExec::descriptor()->options().GetExtension(zivozer::zivozer_interface));
    EXPECT_TRUE(RemoteExecContext::descriptor()->options().GetExtension(zivozer::context));
    EXPECT_TRUE(RemoteExecContext::descriptor()->field(0)->options().GetExtension(zivozer::inject));
    const auto* remote = RemoteExec::descriptor();
    EXPECT_TRUE(remote->FindFieldByName("input")->options().GetExtension(zivozer::input));
    EXPECT_TRUE(remote->FindFieldByName("output")->options().GetExtension(zivozer::output));
    EXPECT_FALSE(remote->FindFieldByName("ctx")->options().GetExtension(zivozer::input));
    EXPECT_FALSE(remote->FindFieldByName("requirements")->options().GetExtension(zivozer::output));
}

TEST(TRemoteExecMessages, WireAndJson)
{
    RemoteExecContext context;
    context.mutable_sched();
    EXPECT_EQ(context.SerializeAsString(), std::string("\x12\x00", 2));
    EXPECT_EQ(Json(context), R"({"sched":{}})");

    RemoteExecContext unknown;
    ASSERT_TRUE(unknown.ParseFromString(std::string("\x0a\x00", 2)));
    EXPECT_FALSE(unknown.Hassched());
    EXPECT_EQ(unknown.SerializeAsString(), std::string("\x0a\x00", 2));

    RemoteExec remote;
    EXPECT_EQ(remote.SerializeAsString(), "");
    EXPECT_EQ(Json(remote), "{}");
    remote.Mutablerequirements();
    remote.Mutableoutput()->set_success(false);
    remote.Mutableinput()->Setname("Inner");
    remote.Mutablectx();
    EXPECT_EQ(Json(remote), R"({"ctx":{},"input":{"name":"Inner"},"output":{},"requirements":{}})");
    EXPECT_TRUE(remote.Hasoutput());

    RemoteExec merged;
    merged.Mutableinput()->mutable_input()->set_type_url("t");
    merged.MergeFrom(remote);
    EXPECT_EQ(merged.Getinput().Getname(), "Inner");
    EXPECT_EQ(merged.Getinput().Getinput().type_url(), "t");
}

TEST(TRemoteExecSchema, SameAsPython)
{
    const std::vector<NProtoBufTesting::TCase> cases = {
        {"RemoteExec", R"(ctx { sched { ref { address: "a" } } } input { name: "X" input { type_url: "t" } } output {})"},
        {"RemoteExecContext", R"(sched {})"},
    };
    for (const char* implementation : {"cpp", "python"}) {
        const auto mirror =
            NProtoBufTesting::RunPythonMirror(implementation, {"zivozer.basic.proto.remote_exec_pb2"}, cases);
        const auto& table = descriptor_table_zivozer_2fbasic_2fproto_2fremote_5fexec_2eproto;
        EXPECT_EQ(mirror.Descriptors.at("zivozer/basic/proto/remote_exec.proto"),
            std::string(table.descriptor, table.size));
        ASSERT_EQ(mirror.CaseBytes.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(mirror.CaseBytes[i], NProtoBufTesting::NativeWireBytes(cases[i])) << cases[i].Text;
        }
    }
}
}
