/*
 * Renders descriptors as one-line texts by walking their elements by index, which is declaration
 * order. The separator goes before each element but the first, so a descriptor without elements
 * gives an empty string. Fields share one helper for type names, and the list of message names is
 * built by recursion into a single string.
 */
#include "schema_signature.h"

#include <google/protobuf/descriptor.pb.h>

namespace NProtoBufTesting {
namespace {
using google::protobuf::FieldDescriptor;

// For messages and enums type_name() gives just the kind, "message" or "enum", so the declared
// type's full name is used instead; scalars keep words such as "int32".
std::string TypeName(const FieldDescriptor* field)
{
    switch (field->type()) {
        case FieldDescriptor::TYPE_MESSAGE:
        case FieldDescriptor::TYPE_GROUP:
            return field->message_type()->full_name();
        case FieldDescriptor::TYPE_ENUM:
            return field->enum_type()->full_name();
        default:
            return field->type_name();
    }
}

// Writes the parent before its nested messages. The separator depends on out being non-empty, so
// one string can pass through the whole recursion and across top-level messages: A with a nested
// B, then C, gives "A; A.B; C".
void AppendNames(const google::protobuf::Descriptor* descriptor, std::string& out)
{
    if (!out.empty()) {
        out += "; ";
    }
    out += descriptor->full_name();
    for (int i = 0; i < descriptor->nested_type_count(); ++i) {
        AppendNames(descriptor->nested_type(i), out);
    }
}
}

std::string MessageSignature(const google::protobuf::Descriptor* descriptor)
{
    std::string out;
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        if (i) {
            out += "; ";
        }
        // Tested before is_repeated, because a map field is also a repeated field of a generated
        // entry message; that entry's key and value fields supply the two types.
        if (field->is_map()) {
            out += "map<" + TypeName(field->message_type()->map_key()) + ", " +
                TypeName(field->message_type()->map_value()) + ">";
        } else {
            out += (field->is_repeated() ? "repeated " : "") + TypeName(field);
        }
        out += " " + field->name() + " = " + std::to_string(field->number());
        // Leaves out the synthetic oneof that protobuf wraps around a proto3 optional field, so
        // such a field gets no suffix.
        if (field->real_containing_oneof()) {
            out += " (oneof " + field->real_containing_oneof()->name() + ")";
        }
        if (field->options().deprecated()) {
            out += " [deprecated]";
        }
    }
    return out;
}

std::string EnumSignature(const google::protobuf::EnumDescriptor* descriptor)
{
    std::string out;
    for (int i = 0; i < descriptor->value_count(); ++i) {
        if (i) {
            out += "; ";
        }
        out += descriptor->value(i)->name() + " = " + std::to_string(descriptor->value(i)->number());
    }
    return out;
}

std::string ServiceSignature(const google::protobuf::ServiceDescriptor* descriptor)
{
    std::string out;
    for (int i = 0; i < descriptor->method_count(); ++i) {
        const google::protobuf::MethodDescriptor* method = descriptor->method(i);
        if (i) {
            out += "; ";
        }
        // The two stream flags are independent: a method Put streaming only its requests reads
        // "Put(stream p.A) returns (p.B)".
        out += method->name() + "(" + (method->client_streaming() ? "stream " : "") +
            method->input_type()->full_name() + ") returns (" + (method->server_streaming() ? "stream " : "") +
            method->output_type()->full_name() + ")";
    }
    return out;
}

std::string MessageNames(const google::protobuf::FileDescriptor* file)
{
    std::string out;
    for (int i = 0; i < file->message_type_count(); ++i) {
        AppendNames(file->message_type(i), out);
    }
    return out;
}
}
