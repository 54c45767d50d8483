// Fuzz target of the protobuf-to-KSON parser: the first byte picks the message type (test
// schemas and the framework's own) and the parser options, the rest is the wire data. The
// parser must fail only with TErrorException and must deliver well-formed KSON; a message
// it reads back through the protobuf writer must read the same again.

#include "parser.h"
#include "protobuf_interop.h"
#include "writer.h"

#include <zr/zr/core/kson/interop_test/interop.pb.h>
#include <zr/zr/core/misc/error.h>

#include <zr/zr_proto/zr/core/ktree/proto/attributes.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/error.pb.h>
#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <util/stream/str.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace NZR;
using namespace NZR::NKson;

const google::protobuf::Descriptor* const Roots[] = {
    NTest::TScalars::descriptor(),
    NTest::TMaps::descriptor(),
    NTest::TOptions::descriptor(),
    NTest::TItems::descriptor(),
    NTest::TTree::descriptor(),
    NKTree::NProto::TAttributeDictionary::descriptor(),
    NZR::NProto::TError::descriptor(),
    NRpc::NProto::TRequestHeader::descriptor(),
};

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "protobuf parser fuzz: %s\n", what);
        std::abort();
    }
}

// The KSON bytes as canonical text; raw pieces from the wire become plain events.
TString Canonical(TStringBuf binaryKson)
{
    TString text;
    TStringOutput output(text);
    TKsonWriter writer(&output, EKsonFormat::Text);
    ParseKsonStringBuffer(binaryKson, EKsonType::Node, &writer);
    return text;
}

// Binary KSON of the wire bytes (raw pieces copied as they are), or nothing on an error.
std::optional<TString> Parse(TStringBuf bytes, const TProtobufMessageType* type, const TProtobufParserOptions& options)
{
    TString kson;
    TStringOutput output(kson);
    TBufferedBinaryKsonWriter writer(&output, EKsonType::Node, /*enableRaw*/ true);
    google::protobuf::io::ArrayInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    try {
        ParseProtobuf(&writer, &input, type, options);
    } catch (const TErrorException&) {
        return std::nullopt;
    }
    writer.Flush();
    return kson;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t control = data[0];
    TStringBuf bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto* type = ReflectProtobufMessageType(Roots[control % std::size(Roots)]);
    TProtobufParserOptions options{
        .SkipUnknownFields = (control & 0x10) != 0,
        .SkipRequiredFields = (control & 0x20) != 0,
    };

    auto kson = Parse(bytes, type, options);
    if (!kson) {
        return 0;
    }
    // Whatever the parser delivers is one well-formed KSON node, raw pieces included.
    auto text = Canonical(*kson);

    TProtobufWriterOptions writerOptions;
    writerOptions.SkipRequiredFields = options.SkipRequiredFields;
    std::string written;
    try {
        google::protobuf::io::StringOutputStream output(&written);
        auto writer = CreateProtobufWriter(&output, type, writerOptions);
        ParseKsonStringBuffer(*kson, EKsonType::Node, writer.get());
    } catch (const TErrorException&) {
        // Values outside the writer's ranges (an int32 field holding 2^40), a list split
        // by another field (its key given twice) and the like.
        return 0;
    }
    auto again = Parse(written, type, options);
    Check(again.has_value(), "written bytes read back");
    Check(Canonical(*again) == text, "the same KSON after a round trip");
    return 0;
}
