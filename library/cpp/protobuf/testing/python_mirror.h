#pragma once

// Cross-check of generated protobuf code against Debian's python3.11 running
// the generated _pb2 modules (PYTHONPATH at the build tree's proto_py root,
// both paths fixed when the helper is built).
//
//   auto mirror = NProtoBufTesting::RunPythonMirror("cpp", {"zivozer.api.zivozer_pb2"}, cases);
//   EXPECT_EQ(mirror.Descriptors["zivozer/api/zivozer.proto"], NativeBytes(...));
//
// A case is a full message name and a one-line text form; NativeWireBytes
// builds the same message through the native generated class. Test-only;
// runs a child process, not thread-safe.

#include <map>
#include <string>
#include <vector>

namespace NProtoBufTesting {
struct TCase
{
    std::string MessageName;
    std::string Text;
};

struct TPythonMirror
{
    std::map<std::string, std::string> Descriptors; // file name -> serialized FileDescriptorProto
    std::vector<std::string> CaseBytes; // one wire form per case, in order
};

// Runs the mirror with the given Python protobuf implementation ("cpp" or
// "python"); throws std::runtime_error when the child fails.
TPythonMirror RunPythonMirror(const std::string& implementation, const std::vector<std::string>& modules,
    const std::vector<TCase>& cases);

// The deterministic wire form of a case built through the class that the
// generated factory hands out; throws when the name or the text is bad.
std::string NativeWireBytes(const TCase& testCase);
}
