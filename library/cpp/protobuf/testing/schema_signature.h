#pragma once

// Test helper: compact proto-like texts of descriptors, so that schema tests
// compare whole messages, enums and services against one expected line.
//
//   MessageSignature(JobResult::descriptor()) ==
//       "google.protobuf.Any output = 2; bool success = 3; ..."
//
// Fields in declaration order as "[repeated ]<type> <name> = <number>", a map
// as "map<K, V> <name> = <number>", a oneof member with " (oneof <o>)",
// a deprecated field with " [deprecated]"; messages and enums by full name.
// Enum values as "<name> = <number>"; methods as
// "<name>([stream ]<request>) returns ([stream ]<response>)". Joined by "; ".

#include <google/protobuf/descriptor.h>

#include <string>

namespace NProtoBufTesting {
std::string MessageSignature(const google::protobuf::Descriptor* descriptor);
std::string EnumSignature(const google::protobuf::EnumDescriptor* descriptor);
std::string ServiceSignature(const google::protobuf::ServiceDescriptor* descriptor);

// Every message of the file, nested ones and map entries included, by
// full name in declaration order (depth first).
std::string MessageNames(const google::protobuf::FileDescriptor* file);
}
