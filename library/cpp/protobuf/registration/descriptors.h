#pragma once

// Registration of the generated schema files with protobuf's generated pool.
//
// protoc's code registers every file before main (a static AddDescriptorsRunner per
// file parses the file's serialized descriptor into the pool's index). The build puts
// TDescriptorsRunner in its place (cmake/KProto.cmake): it registers at once as
// before, unless the program defers registration (KProtoDeferDescriptors, defined by
// the Python programs), in which case the file waits for AddDeferredDescriptors. Code
// that uses a message's reflection needs no registration beforehand (protobuf
// registers the file, and the files it imports, on first use); what looks files up by
// name in the generated pool (the Python protobuf module's pool, which builds on it)
// must call AddDeferredDescriptors first.

#include <google/protobuf/generated_message_reflection.h>

namespace NKProto {
struct TDescriptorsRunner
{
    explicit TDescriptorsRunner(const google::protobuf::internal::DescriptorTable* table);
};
}

extern "C" {
// Registers every deferred file, in the order of their static initialisation; the
// files of objects loaded later are registered at once. Called under one lock
// (the interpreter's), not concurrently.
void KProtoAddDeferredDescriptors();

// Defined by a program that defers the registration of its schema files.
extern const char KProtoDeferDescriptors __attribute__((weak));
}
