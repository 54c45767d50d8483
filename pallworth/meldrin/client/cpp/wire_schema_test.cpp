/*
 * Checks that the CamelCase accessors of the generated Request and Response messages work on the
 * same fields as protobuf's lower-case ones. Values written through one spelling are read back
 * through the other, for a single field, a nested message and repeated fields. The return types
 * are compared by static_assert, so a mismatch there stops the build and not the test run.
 */
#include <pallworth/meldrin/plugins/grpc_input/proto/meldrin.pb.h>

#include <gtest/gtest.h>

#include <type_traits>

using NMeldrinProto::Request;
using NMeldrinProto::Response;

namespace {
TEST(TWireSchema, CamelCaseAliasesReachTheFields)
{
    Request init;
    init.MutableInitialize()->SetSessionId("s-1");
    ASSERT_TRUE(init.has_initialize());
    EXPECT_EQ(init.initialize().session_id(), "s-1");
    EXPECT_EQ(init.GetInitialize().GetSessionId(), "s-1");
    EXPECT_EQ(init.request_case(), Request::kInitialize);

    Request batch;
    auto* data = batch.mutable_data_batch();
    data->AddSeqNo(7);
    data->AddSeqNo(8);
    data->add_meta()->set_key("a");
    data->add_meta()->set_key("b");
    EXPECT_FALSE(batch.has_initialize());
    EXPECT_EQ(data->SeqNoSize(), 2u);
    EXPECT_EQ(data->seq_no(0), 7u);
    EXPECT_EQ(data->seq_no(1), 8u);
    // Equal addresses show that the alias returns a reference to the stored element and not a
    // copy.
    EXPECT_EQ(&data->GetMeta(1), &data->meta(1));
    EXPECT_EQ(data->GetMeta(1).key(), "b");
    data->MutableMeta(0)->SetKey("c");
    EXPECT_EQ(data->meta(0).key(), "c");
    EXPECT_EQ(data->GetMeta(0).GetKey(), "c");

    Response response;
    EXPECT_FALSE(response.HasAck());
    response.mutable_initialized();
    EXPECT_FALSE(response.HasAck());
    response.mutable_ack()->set_seq_no(8);
    EXPECT_TRUE(response.HasAck());
    EXPECT_EQ(response.GetAck().GetSeqNo(), 8u);

    // The aliases return what the standard accessors return.
    const auto& initialize = init.initialize();
    static_assert(std::is_same_v<decltype(initialize.GetSessionId()), decltype(initialize.session_id())>);
    static_assert(std::is_same_v<decltype(init.MutableInitialize()), decltype(init.mutable_initialize())>);
    // Compared with size_t itself, because protobuf's own seq_no_size() returns int.
    static_assert(std::is_same_v<decltype(data->SeqNoSize()), size_t>);
    static_assert(std::is_same_v<decltype(data->GetMeta(0)), decltype(data->meta(0))>);
    static_assert(std::is_same_v<decltype(data->MutableMeta(0)), decltype(data->mutable_meta(0))>);
}
}
