/*
 * Pins down the generated kestrov messages from three sides: the schema with its custom options,
 * the exact wire bytes and JSON of small messages, and agreement with the Python module generated
 * for the same proto. The expected values are written out as literals, so a change to a field
 * number, type or option has to be repeated here.
 */
#include <zivozer/services/kestrov/proto/kestrov.pb.h>

#include <library/cpp/protobuf/testing/json_sink.h>
#include <library/cpp/protobuf/testing/python_mirror.h>
#include <library/cpp/protobuf/testing/schema_signature.h>

#include <gtest/gtest.h>

namespace {
using NProtoBufTesting::Json;

TEST(TKestrovSchema, Shape)
{
    // Any message of the proto leads to the descriptor of the whole file, which the message and
    // service checks below share.
    const auto* file = kestrov_service::KestrovSecretSpec::descriptor()->file();
    EXPECT_EQ(NProtoBufTesting::MessageNames(file),
        "kestrov_service.KestrovSecretSpec; kestrov_service.KestrovSecret; kestrov_service.KestrovContext; "
        "kestrov_service.KestrovService");
    EXPECT_EQ(NProtoBufTesting::MessageSignature(kestrov_service::KestrovSecretSpec::descriptor()),
        "string uuid = 1; string key = 2");
    EXPECT_EQ(NProtoBufTesting::MessageSignature(kestrov_service::KestrovSecret::descriptor()), "string secret = 1");
    EXPECT_EQ(NProtoBufTesting::MessageSignature(kestrov_service::KestrovService::descriptor()),
        "zivozer.ServiceRef ref = 1");
    ASSERT_EQ(file->service_count(), 1);
    EXPECT_EQ(file->service(0)->full_name(), "kestrov_service.Kestrov");
    EXPECT_EQ(NProtoBufTesting::ServiceSignature(file->service(0)),
        "GetContext(google.protobuf.Empty) returns (kestrov_service.KestrovContext); "
        "Inject(kestrov_service.KestrovContext) returns (google.protobuf.Empty); "
        "GetSecret(kestrov_service.KestrovSecretSpec) returns (kestrov_service.KestrovSecret)");

    // These are custom options set in the proto: two name the service and its Python adapter, and
    // inject and context mark a field and a message.
    const auto& options = kestrov_service::KestrovService::descriptor()->options();
    EXPECT_EQ(options.GetExtension(zivozer::service), "zivozer.services.Kestrov");
    EXPECT_EQ(options.GetExtension(zivozer::py_adapter), "zivozer.services.kestrov:KestrovAdapter");
    // The argument of field() is the position in the declaration, not the field number: field(0)
    // is ref, whose number is 1.
    EXPECT_TRUE(kestrov_service::KestrovService::descriptor()->field(0)->options().GetExtension(zivozer::inject));
    EXPECT_TRUE(kestrov_service::KestrovContext::descriptor()->options().GetExtension(zivozer::context));
}

TEST(TKestrovMessages, WireAndJson)
{
    kestrov_service::KestrovSecretSpec spec;
    EXPECT_EQ(spec.SerializeAsString(), "");
    EXPECT_EQ(Json(spec), "{}");
    spec.Setkey("ci.token");
    EXPECT_EQ(Json(spec), R"({"key":"ci.token"})");
    spec.Setuuid("sec-1");
    // Output follows the schema and not the order of the setters: key was set first, yet uuid
    // comes before it.
    EXPECT_EQ(Json(spec), R"({"uuid":"sec-1","key":"ci.token"})");
    // 0x0a is field 1 with a length (1 * 8 + 2), followed by 5 bytes; 0x12 is field 2, followed by
    // 8 bytes. The literal is split because the c of ci.token would otherwise be read as another
    // hex digit of \x08.
    EXPECT_EQ(spec.SerializeAsString(), "\x0a\x05sec-1\x12\x08"
                                        "ci.token");

    // A context without fields keeps what arrives and writes it back.
    kestrov_service::KestrovContext context;
    // Field 1 as the varint 1, then field 2 as the one-byte text x. The message declares neither,
    // so they are kept as unknown fields, which the JSON below leaves out.
    ASSERT_TRUE(context.ParseFromString("\x08\x01\x12\x01x"));
    EXPECT_EQ(context.SerializeAsString(), "\x08\x01\x12\x01x");
    EXPECT_EQ(Json(context), "{}");

    kestrov_service::KestrovService service;
    // The length is given explicitly because the second byte is zero; a plain literal would end
    // there and pass only the tag. The two bytes mean field 1 with an empty message.
    ASSERT_TRUE(service.ParseFromString(std::string("\x0a\x00", 2)));
    // A message field records its presence, so an empty ref differs from an absent one and
    // survives the round trip.
    EXPECT_TRUE(service.Hasref());
    EXPECT_EQ(Json(service), R"({"ref":{}})");
    EXPECT_EQ(service.SerializeAsString(), std::string("\x0a\x00", 2));

    kestrov_service::KestrovSecret secret;
    // The byte 0xff is never valid UTF-8, so a string field holding it makes the whole parse fail.
    EXPECT_FALSE(secret.ParseFromString("\x0a\x01\xff"));
    EXPECT_FALSE(spec.ParseFromString("\x12\x01\xff"));
}

// Runs the same cases through both Python protobuf implementations. Equal descriptor bytes show
// that both languages were generated from the same proto, and equal case bytes show that they
// serialize alike.
TEST(TKestrovSchema, SameAsPython)
{
    const std::vector<NProtoBufTesting::TCase> cases = {
        {"kestrov_service.KestrovSecretSpec", R"(uuid: "sec-1" key: "ci.token")"},
        {"kestrov_service.KestrovSecret", R"(secret: "s")"},
        {"kestrov_service.KestrovService", R"(ref { address: "unix:///a" client: "m:KestrovStub" })"},
    };
    for (const char* implementation : {"cpp", "python"}) {
        const auto mirror = NProtoBufTesting::RunPythonMirror(
            implementation, {"zivozer.services.kestrov.proto.kestrov_pb2"}, cases);
        // The generated symbol spells the proto's path, with _2f for a slash and _2e for a dot, so
        // moving or renaming the proto changes it.
        const auto& table = descriptor_table_zivozer_2fservices_2fkestrov_2fproto_2fkestrov_2eproto;
        EXPECT_EQ(mirror.Descriptors.at("zivozer/services/kestrov/proto/kestrov.proto"),
            std::string(table.descriptor, table.size));
        // An assertion rather than an expectation, because the loop below indexes CaseBytes by the
        // positions of cases.
        ASSERT_EQ(mirror.CaseBytes.size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(mirror.CaseBytes[i], NProtoBufTesting::NativeWireBytes(cases[i])) << cases[i].Text;
        }
    }
}
}
