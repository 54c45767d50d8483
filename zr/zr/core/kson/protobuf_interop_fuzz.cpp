// Fuzz target of the protobuf-to-KSON parser: the first byte picks the message type (test
// schemas and the framework's own) and the parser options, the rest is the wire data. The
// parser must fail only with TErrorException and must deliver well-formed KSON; a message
// it reads back through the protobuf writer must read the same again; and whatever it
// accepts, the protobuf library's own parser accepts too (past the library's recursion
// limit, which the parser does not have), once the forms that only the parser's reads of
// the wire allow are written as the library reads them: a tag or a length longer than five
// bytes in its shortest form, a field numbered 0 (skipped as unknown) left out.

#include "parser.h"
#include "protobuf_interop.h"
#include "writer.h"

#include <zr/zr/core/kson/interop_test/interop.pb.h>
#include <zr/zr/core/misc/error.h>

#include <zr/zr_proto/zr/core/ktree/proto/attributes.pb.h>
#include <zr/zr_proto/zr/core/misc/proto/error.pb.h>
#include <zr/zr_proto/zr/core/rpc/proto/rpc.pb.h>

#include <util/stream/str.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A varint of up to ten bytes at `*position`; its length in bytes in `*length`.
bool ReadVarint(TStringBuf bytes, size_t* position, uint64_t* value, int* length)
{
    *value = 0;
    for (*length = 0; *length < 10 && *position < bytes.size(); ++*length) {
        auto byte = static_cast<uint8_t>(bytes[(*position)++]);
        *value |= static_cast<uint64_t>(byte & 0x7F) << (7 * *length);
        if (byte < 0x80) {
            ++*length;
            return true;
        }
    }
    return false;
}

void WriteVarint(uint64_t value, std::string* out)
{
    while (value >= 0x80) {
        out->push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

// The field of the message, or the extension of it, numbered `number`.
const google::protobuf::FieldDescriptor* FindField(const google::protobuf::Descriptor* descriptor, int number)
{
    if (const auto* field = descriptor->FindFieldByNumber(number)) {
        return field;
    }
    return descriptor->file()->pool()->FindExtensionByNumber(descriptor, number);
}

// The wire bytes of a message with the same fields in the forms the protobuf library
// reads, by its schema down through nested messages, map entries and extensions: a tag
// longer than five bytes, which the parser reads as its low 32 bits, and the length of a
// length-delimited value longer than five bytes (the parser reads up to ten, the library
// five), whatever the field (a string, bytes, a message, an unknown field), in their
// shortest forms, and no field numbered 0, which the parser skips as unknown. The values
// of varint fields keep their bytes: the library reads ten of them too, whatever bits
// the tenth carries past the 64th. From what cannot be read as a field on, the bytes stay
// as they are.
std::string ToLibraryWire(TStringBuf bytes, const google::protobuf::Descriptor* descriptor)
{
    using google::protobuf::FieldDescriptor;
    std::string wire;
    size_t position = 0;
    while (position < bytes.size()) {
        size_t start = position;
        uint64_t tag;
        int tagLength;
        uint64_t value;
        int length;
        bool readable = ReadVarint(bytes, &position, &tag, &tagLength);
        tag &= 0xFFFFFFFF;
        size_t valueStart = position;
        std::optional<std::string> body;
        if (readable) {
            switch (tag & 7) {
                case 0:
                    readable = ReadVarint(bytes, &position, &value, &length);
                    break;
                case 1:
                case 5: {
                    size_t width = (tag & 7) == 1 ? 8 : 4;
                    readable = bytes.size() - position >= width;
                    position += width;
                    break;
                }
                case 2: {
                    readable = ReadVarint(bytes, &position, &value, &length) && value <= bytes.size() - position;
                    if (!readable) {
                        break;
                    }
                    auto original = bytes.substr(position, value);
                    position += value;
                    const auto* field = FindField(descriptor, static_cast<int>(tag >> 3));
                    if (field && field->type() == FieldDescriptor::TYPE_MESSAGE) {
                        auto nested = ToLibraryWire(original, field->message_type());
                        if (nested != std::string_view(original.data(), original.size())) {
                            body = std::move(nested);
                        }
                    }
                    if (!body && length > 5) {
                        body = std::string(original.data(), original.size());
                    }
                    break;
                }
                default:
                    readable = false;
                    break;
            }
        }
        if (!readable) {
            wire.append(bytes.data() + start, bytes.size() - start);
            break;
        }
        if (tag >> 3 == 0) {
            continue;
        }
        if (tagLength <= 5 && !body) {
            wire.append(bytes.data() + start, position - start);
            continue;
        }
        WriteVarint(tag, &wire);
        if (body) {
            WriteVarint(body->size(), &wire);
            wire += *body;
        } else {
            wire.append(bytes.data() + valueStart, position - valueStart);
        }
    }
    return wire;
}

bool LibraryParses(TStringBuf bytes, const google::protobuf::Descriptor* descriptor, int recursionLimit)
{
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    input.SetRecursionLimit(recursionLimit);
    return message->ParsePartialFromCodedStream(&input) && input.ConsumedEntireMessage();
}

// Whatever the parser accepts, the protobuf library reads too, in the forms it reads
// (ToLibraryWire).
void CrossCheck(TStringBuf bytes, const google::protobuf::Descriptor* descriptor)
{
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
    if (message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        return;
    }
    // No input nests deeper than it has bytes; a limit far above that (INT_MAX) overflows
    // the library's own depth count.
    Check(LibraryParses(bytes, descriptor, static_cast<int>(bytes.size()) + 1), "the protobuf library reads what the parser accepts");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint8_t control = data[0];
    TStringBuf bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const auto* descriptor = Roots[control % std::size(Roots)];
    const auto* type = ReflectProtobufMessageType(descriptor);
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
    auto libraryWire = ToLibraryWire(bytes, descriptor);
    if (libraryWire != std::string_view(bytes.data(), bytes.size())) {
        // The forms the library reads mean the same to the parser.
        auto rewritten = Parse(libraryWire, type, options);
        Check(rewritten && Canonical(*rewritten) == text, "the same KSON from the wire bytes the library reads");
    }
    CrossCheck(libraryWire, descriptor);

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
