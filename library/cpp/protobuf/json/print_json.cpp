/*
 * Prints a protobuf message as compact JSON through descriptors and reflection, so it needs no
 * code per message type. PrintMessage walks the declared fields, drops those IsPresent rejects and
 * hands the rest to PrintMap or PrintValue, which call it again for nested messages. Strings, both
 * values and map keys, go through PrintJSONString. Output goes straight to the caller's stream as
 * the walk proceeds, and recursion is as deep as the message is nested.
 */
#include "print_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <string>

namespace NProtoBuf {
namespace {
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Presence by the printer's rules: proto3 scalars by value (so -0.0 is
// absent and NaN present, unlike the runtime's bitwise test), everything
// with explicit presence (sub-messages, oneof members) by HasField.
bool IsPresent(const Message& message, const Reflection& reflection, const FieldDescriptor& field)
{
    // Repeated fields, maps included, must be handled first, since the singular getters below may
    // not be called on them.
    if (field.is_repeated()) {
        return reflection.FieldSize(message, &field) > 0;
    }
    // A oneof member set to its default, such as an int32 0, is present here, while the value test
    // below would drop it.
    if (field.has_presence()) {
        return reflection.HasField(message, &field);
    }
    switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return reflection.GetInt32(message, &field) != 0;
        case FieldDescriptor::CPPTYPE_INT64:
            return reflection.GetInt64(message, &field) != 0;
        case FieldDescriptor::CPPTYPE_UINT32:
            return reflection.GetUInt32(message, &field) != 0;
        case FieldDescriptor::CPPTYPE_UINT64:
            return reflection.GetUInt64(message, &field) != 0;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            // Comparing by value gives the wanted edge cases: -0.0 != 0.0 is false, so it is
            // dropped, and NaN != 0.0 is true, so it prints.
            return reflection.GetDouble(message, &field) != 0.0;
        case FieldDescriptor::CPPTYPE_FLOAT:
            return reflection.GetFloat(message, &field) != 0.0f;
        case FieldDescriptor::CPPTYPE_BOOL:
            return reflection.GetBool(message, &field);
        case FieldDescriptor::CPPTYPE_ENUM:
            return reflection.GetEnumValue(message, &field) != 0;
        case FieldDescriptor::CPPTYPE_STRING: {
            // Backing storage that reflection may use when it has no string object to refer to; it
            // has to live until empty() has been called.
            std::string scratch;
            return !reflection.GetStringReference(message, &field, &scratch).empty();
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return reflection.HasField(message, &field);
    }
    return false;
}

// Declared ahead because PrintValue and PrintMessage call each other for nested messages.
void PrintMessage(const Message& message, IOutputStream& out);

// One value of a singular field (index < 0) or one element of a repeated one.
void PrintValue(const Message& message, const Reflection& reflection, const FieldDescriptor& field, int index,
    IOutputStream& out)
{
    // Reflection has separate getters for singular fields and for repeated elements, and calling
    // the wrong kind is a fatal error. Each case therefore chooses by this flag.
    const bool repeated = index >= 0;
    switch (field.cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            out << static_cast<int>(repeated ? reflection.GetRepeatedInt32(message, &field, index)
                                             : reflection.GetInt32(message, &field));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            out << static_cast<long>(repeated ? reflection.GetRepeatedInt64(message, &field, index)
                                              : reflection.GetInt64(message, &field));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            out << static_cast<unsigned int>(repeated ? reflection.GetRepeatedUInt32(message, &field, index)
                                                      : reflection.GetUInt32(message, &field));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            out << static_cast<unsigned long>(repeated ? reflection.GetRepeatedUInt64(message, &field, index)
                                                       : reflection.GetUInt64(message, &field));
            break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
            out << (repeated ? reflection.GetRepeatedDouble(message, &field, index)
                             : reflection.GetDouble(message, &field));
            break;
        case FieldDescriptor::CPPTYPE_FLOAT:
            // Widening to double shows the float's rounding: 0.1f prints as 0.1000000015.
            out << static_cast<double>(repeated ? reflection.GetRepeatedFloat(message, &field, index)
                                                : reflection.GetFloat(message, &field));
            break;
        case FieldDescriptor::CPPTYPE_BOOL:
            out << ((repeated ? reflection.GetRepeatedBool(message, &field, index)
                              : reflection.GetBool(message, &field))
                    ? "true"
                    : "false");
            break;
        case FieldDescriptor::CPPTYPE_ENUM:
            // The number is read instead of the enum descriptor, so a value the schema does not
            // declare still prints.
            out << (repeated ? reflection.GetRepeatedEnumValue(message, &field, index)
                             : reflection.GetEnumValue(message, &field));
            break;
        case FieldDescriptor::CPPTYPE_STRING: {
            // The reference returned may point into this string, so it must outlive the
            // PrintJSONString call.
            std::string scratch;
            PrintJSONString(out, repeated ? reflection.GetRepeatedStringReference(message, &field, index, &scratch) : reflection.GetStringReference(message, &field, &scratch));
            break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
            PrintMessage(repeated ? reflection.GetRepeatedMessage(message, &field, index)
                                  : reflection.GetMessage(message, &field),
                out);
            break;
    }
}

// A map prints as an object in the container's own order. Keys that are
// not strings are quoted numbers.
void PrintMap(const Message& message, const Reflection& reflection, const FieldDescriptor& field,
    IOutputStream& out)
{
    // Reflection shows a map as a repeated field of entry messages with a key and a value field;
    // the loop below reads it in that form.
    const FieldDescriptor& keyField = *field.message_type()->map_key();
    const FieldDescriptor& valueField = *field.message_type()->map_value();
    out << '{';
    const int size = reflection.FieldSize(message, &field);
    for (int i = 0; i < size; ++i) {
        if (i) {
            out << ',';
        }
        const Message& entry = reflection.GetRepeatedMessage(message, &field, i);
        const Reflection& entryReflection = *entry.GetReflection();
        // PrintJSONString already adds quotes to a string key. Other keys get them here because
        // JSON object keys must be strings: 5 becomes "5" and true becomes "true".
        if (keyField.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
            PrintValue(entry, entryReflection, keyField, -1, out);
        } else {
            out << '"';
            PrintValue(entry, entryReflection, keyField, -1, out);
            out << '"';
        }
        out << ':';
        // Entries skip the IsPresent test, so a key or value at its default still prints: an empty
        // key with an empty value gives "":"".
        PrintValue(entry, entryReflection, valueField, -1, out);
    }
    out << '}';
}

// Prints one message as an object, at the top level or nested; with no present field the result is
// {}.
void PrintMessage(const Message& message, IOutputStream& out)
{
    const google::protobuf::Descriptor& descriptor = *message.GetDescriptor();
    const Reflection& reflection = *message.GetReflection();
    out << '{';
    bool first = true;
    // The index follows declaration order, not field numbers, and that order is part of the output
    // format.
    for (int i = 0; i < descriptor.field_count(); ++i) {
        const FieldDescriptor& field = *descriptor.field(i);
        if (!IsPresent(message, reflection, field)) {
            continue;
        }
        if (!first) {
            out << ',';
        }
        // Cleared only once a field really prints, so skipped fields at the start leave no stray
        // comma.
        first = false;
        out << '"';
        // Written without escaping, as protobuf field names are plain identifiers.
        out.Write(field.name().data(), field.name().size());
        out << '"' << ':';
        // Must be tested before is_repeated, which is also true for maps; otherwise a map would
        // print as an array of entries.
        if (field.is_map()) {
            PrintMap(message, reflection, field, out);
        } else if (field.is_repeated()) {
            out << '[';
            const int size = reflection.FieldSize(message, &field);
            for (int j = 0; j < size; ++j) {
                if (j) {
                    out << ',';
                }
                PrintValue(message, reflection, field, j, out);
            }
            out << ']';
        } else {
            // The index -1 tells PrintValue to use the singular getters.
            PrintValue(message, reflection, field, -1, out);
        }
    }
    out << '}';
}
}

IOutputStream& PrintJSON(const google::protobuf::Message& message, IOutputStream& out)
{
    PrintMessage(message, out);
    return out;
}

// Copies unescaped bytes in runs, not one by one. For a, tab, b, the tab at index 1 writes "a",
// moves pending to 2 and writes its escape; the final write adds "b".
void PrintJSONString(IOutputStream& out, std::string_view s)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    out << '"';
    size_t pending = 0; // start of the run of bytes that need no escape
    for (size_t i = 0; i < s.size(); ++i) {
        // With a signed char, bytes from 0x80 up would be negative, pass for control characters
        // and index outside the hex table.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const char* escape = nullptr;
        switch (c) {
            case '\b':
                escape = "\\b";
                break;
            case '\t':
                escape = "\\t";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\r':
                escape = "\\r";
                break;
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            default:
                if (c >= 0x20) {
                    // Continues the for loop, not the switch, so pending stays put and the byte
                    // joins the current run.
                    continue;
                }
        }
        // The run has to go out before the escape to keep the order; it is empty when two escaped
        // bytes are adjacent.
        out.Write(s.data() + pending, i - pending);
        pending = i + 1;
        if (escape) {
            // The short escapes are all two characters long, a backslash and one more.
            out.Write(escape, 2);
        } else {
            const char unicode[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.Write(unicode, sizeof(unicode));
        }
    }
    // Writes what follows the last escape, or the whole string if nothing needed one.
    out.Write(s.data() + pending, s.size() - pending);
    out << '"';
}
}

namespace google::protobuf::io {
// Passes the length along with the pointer, so zero bytes inside the string are kept.
void PrintJSONString(IOutputStream& out, const TString& s)
{
    NProtoBuf::PrintJSONString(out, std::string_view(s.data(), s.size()));
}
}
