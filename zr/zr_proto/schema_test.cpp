/*
 * Pins the wire format and schema rules of the framework's protobuf messages: exact bytes,
 * defaults, required fields, extensions and a custom message option. Expected bytes are written as
 * hex text, so a changed field number, type or default shows up as a failed comparison.
 */
#include <zr/zr_proto/zr/core/ktree/proto/attributes.pb.h>
#include <zr/zr_proto/zr/core/ktree/proto/kpath.pb.h>
#include <zr/zr_proto/zr/core/kson/proto/protobuf_interop.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/error.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/guid.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/protobuf_helpers.pb.h>
#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>
#include <zr/zr_proto/zr/core/tracing/proto/tracing_ext.pb.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    // The unsigned type keeps bytes from 0x80 up positive, so `c >> 4` stays a valid index: 0xB8
    // gives 11 and 8, printed as "B8".
    for (unsigned char c : bytes) {
        if (!result.empty()) {
            result += ' ';
        }
        result += digits[c >> 4];
        result += digits[c & 15];
    }
    return result;
}

TEST(TFrameworkSchemaTest, WireForms)
{
    NZR::NProto::TGuid guid;
    guid.set_first(1);
    EXPECT_FALSE(guid.IsInitialized());
    guid.set_second(2);
    // Each half takes a one-byte tag and eight fixed bytes, 2 * 9 = 18; varints would make these
    // small values shorter.
    EXPECT_EQ(guid.SerializeAsString().size(), 18u);

    NZR::NKTree::NProto::TReqRemove remove;
    EXPECT_TRUE(remove.recursive());
    EXPECT_FALSE(remove.force());
    EXPECT_EQ(remove.SerializeAsString(), "");
    // An explicitly set field is written even when false: 08 00 is field 1 with 0, 10 01 is field
    // 2 with 1.
    remove.set_recursive(false);
    remove.set_force(true);
    EXPECT_EQ(Hex(remove.SerializeAsString()), "08 00 10 01");

    NZR::NKTree::NProto::TKPathHeaderExt kpath;
    kpath.set_target_path("/a");
    kpath.set_mutating(true);
    // Fields come out by number, not in the order they were set: `mutating` is field 1, and 12 02
    // opens field 2 with two bytes of text.
    EXPECT_EQ(Hex(kpath.SerializeAsString()), "08 01 12 02 2F 61");

    NZR::NRpc::NProto::TBalancingExt balancing;
    EXPECT_EQ(balancing.sticky_group_size(), 1);
}

TEST(TFrameworkSchemaTest, HeaderExtensionsAndUnknownFields)
{
    NZR::NRpc::NProto::TRequestHeader header;
    header.set_service("Node");
    header.set_method("Get");
    auto* ext = header.MutableExtension(NZR::NKTree::NProto::TKPathHeaderExt::kpath_header_ext);
    ext->set_target_path("//tmp");
    header.MutableExtension(NZR::NRpc::NProto::TRequestHeader::tracing_ext)->set_span_id(7);
    header.add_declared_client_feature_ids(3);

    NZR::NRpc::NProto::TRequestHeader parsed;
    ASSERT_TRUE(parsed.ParseFromString(header.SerializeAsString()));
    EXPECT_EQ(parsed.GetExtension(NZR::NKTree::NProto::TKPathHeaderExt::kpath_header_ext).target_path(), "//tmp");
    EXPECT_EQ(parsed.GetExtension(NZR::NRpc::NProto::TRequestHeader::tracing_ext).span_id(), 7u);
    EXPECT_TRUE(parsed.IsInitialized());

    // An extension number nobody registered survives as an unknown field.
    std::string withUnknown = header.SerializeAsString() + std::string("\xb8\x06\x05", 3); // field 103, varint 5
    ASSERT_TRUE(parsed.ParseFromString(withUnknown));
    // Parsing clears the earlier contents, so equal sizes mean the three extra bytes were kept.
    EXPECT_EQ(parsed.SerializeAsString().size(), withUnknown.size());

    NZR::NRpc::NProto::TRequestHeader missing;
    EXPECT_FALSE(missing.IsInitialized());
    // Partial parsing skips the required-field check, so empty input is accepted.
    EXPECT_TRUE(missing.ParsePartialFromString(""));

    NZR::NProto::TError error;
    EXPECT_FALSE(error.IsInitialized());
    error.set_code(1);
    error.add_inner_errors();
    // The check descends into nested messages, and the empty inner error lacks its own required
    // fields.
    EXPECT_FALSE(error.IsInitialized());

    EXPECT_TRUE(NZR::NKTree::NProto::TAttributeDictionary::descriptor()->options().GetExtension(
        NZR::NKson::NProto::attribute_dictionary));
    EXPECT_TRUE(NZR::NRpc::NProto::EWriterFeedback_IsValid(1));
    EXPECT_FALSE(NZR::NRpc::NProto::EWriterFeedback_IsValid(2));
}

} // namespace
