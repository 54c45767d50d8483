/*
 * Holds the generated server messages to their expected schema, options, JSON and wire bytes, and
 * compares them with the Python module generated for the same proto. The context carries a spy
 * field, and the checks cover both its options and its presence when empty.
 */
#include <zivozer/services/server/proto/server.pb.h>

#include <library/cpp/protobuf/testing/json_sink.h>
#include <library/cpp/protobuf/testing/python_mirror.h>
#include <library/cpp/protobuf/testing/schema_signature.h>

#include <gtest/gtest.h>

namespace {
using NProtoBufTesting::Json;

TEST(TServerSchema, Shape)
{
    const auto* file = server_service::ServerContext::descriptor()->file();
    EXPECT_EQ(NProtoBufTesting::MessageNames(file), "server_service.ServerContext; server_service.ServerService");
    // The service is looked up by its short name, without the package; the signature then lists
    // its methods in order with full type names.
    EXPECT_EQ(NProtoBufTesting::ServiceSignature(file->FindServiceByName("Server")),
        "GetContext(google.protobuf.Empty) returns (server_service.ServerContext); "
        "Inject(server_service.ServerContext) returns (google.protobuf.Empty)");
    const auto& options = server_service::ServerService::descriptor()->options();
    EXPECT_EQ(options.GetExtension(zivozer::service), "zivozer.services.Server");
    EXPECT_EQ(options.GetExtension(zivozer::py_adapter), "zivozer.services.server:Server");
    // The spy field of the context is a service field without inject.
    EXPECT_FALSE(server_service::ServerContext::descriptor()->field(0)->options().GetExtension(zivozer::inject));
    EXPECT_TRUE(server_service::ServerService::descriptor()->field(0)->options().GetExtension(zivozer::inject));
}

TEST(TServerMessages, WireAndJson)
{
    server_service::ServerContext context;
    // Tag 0x0a and length 0 give an empty spy. The explicit size 2 keeps the zero byte, which
    // would otherwise end the string.
    ASSERT_TRUE(context.ParseFromString(std::string("\x0a\x00", 2)));
    EXPECT_TRUE(context.Hasspy());
    EXPECT_EQ(Json(context), R"({"spy":{}})");
    // Nothing was set or parsed here, so no member is printed, unlike the spy above, which is
    // empty but present.
    EXPECT_EQ(Json(server_service::ServerService()), "{}");
}

TEST(TServerSchema, SameAsPython)
{
    // One case is enough to reach two levels down: spy holds a ref, and the ref holds a client.
    const std::vector<NProtoBufTesting::TCase> cases = {
        {"server_service.ServerContext", R"(spy { ref { client: "c" } })"},
    };
    for (const char* implementation : {"cpp", "python"}) {
        const auto mirror = NProtoBufTesting::RunPythonMirror(
            implementation, {"zivozer.services.server.proto.server_pb2"}, cases);
        const auto& table = descriptor_table_zivozer_2fservices_2fserver_2fproto_2fserver_2eproto;
        // Compares the serialized file descriptor that each language embeds, so a module generated
        // from an older proto fails even where the case bytes agree.
        EXPECT_EQ(mirror.Descriptors.at("zivozer/services/server/proto/server.proto"),
            std::string(table.descriptor, table.size));
        // Guards the read of element 0 below; a failure leaves the test at once, so a remaining
        // implementation is not run.
        ASSERT_EQ(mirror.CaseBytes.size(), 1u);
        EXPECT_EQ(mirror.CaseBytes[0], NProtoBufTesting::NativeWireBytes(cases[0]));
    }
}
}
