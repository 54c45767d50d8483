/*
 * Produces wire bytes from two sides, a Python child process and the native generated classes, so
 * that a test can compare them. The Python side gets its cases through a scratch file and answers
 * on standard output with whitespace-separated records, whose hex fields are decoded into the
 * result. The native side finds the message type by name, parses the same text form and serializes
 * it.
 */
#include "python_mirror.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <util/system/testing/scratch_dir.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

// The generated Python schemas and the mirror script (k_build_paths).
extern const char K_PROTO_TESTING_PY_ROOT[];
extern const char K_PROTO_TESTING_MIRROR[];

namespace NProtoBufTesting {
namespace {
// Takes two digits per byte, so "0a41" gives the bytes 0x0a and 0x41. An odd last digit is
// ignored, and std::stoi throws on a pair that does not start with a number.
std::string Unhex(const std::string& hex)
{
    std::string result;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        result.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return result;
}

// Single quotes for /bin/sh.
std::string Quote(const std::string& s)
{
    std::string result = "'";
    for (char c : s) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the string is closed, an escaped
            // quote added and a new string opened: it's becomes 'it'\''s'.
            result += "'\\''";
        } else {
            result += c;
        }
    }
    return result + "'";
}
}

TPythonMirror RunPythonMirror(const std::string& implementation, const std::vector<std::string>& modules,
    const std::vector<TCase>& cases)
{
    const ::NTesting::TScratchDir dir("python_mirror");
    const std::string casesPath = dir.File("cases.txt");
    {
        // The inner block closes the file, which flushes the cases before the child opens it.
        std::ofstream file(casesPath);
        for (const TCase& c : cases) {
            file << c.MessageName << ' ' << c.Text << '\n';
        }
    }
    // popen passes the line to the shell, hence the quoting; the leading assignments change the
    // environment of the child alone.
    std::string command = "PYTHONPATH=" + Quote(K_PROTO_TESTING_PY_ROOT) +
        " PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION=" + Quote(implementation) + " " +
        Quote(K_PYTHON_EXECUTABLE) + " " + Quote(K_PROTO_TESTING_MIRROR) + " " +
        Quote(casesPath);
    for (const std::string& module : modules) {
        command += " " + Quote(module);
    }
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string output;
    char buffer[4096];
    size_t n;
    // Read to the end before pclose: closing the pipe earlier could kill a child that is still
    // writing.
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = pclose(pipe);
    // Non-zero covers a failing exit code, death by a signal and pclose's own -1.
    if (status != 0) {
        throw std::runtime_error("failed: " + command);
    }

    TPythonMirror mirror;
    std::istringstream lines(output);
    std::string kind;
    while (lines >> kind) {
        if (kind == "descriptor") {
            std::string name, hex;
            lines >> name >> hex;
            mirror.Descriptors[name] = Unhex(hex);
        } else if (kind == "case") {
            std::string hex;
            lines >> hex;
            // Extraction with >> cannot yield an empty token, so a message without bytes arrives
            // as "-".
            mirror.CaseBytes.push_back(hex == "-" ? std::string() : Unhex(hex));
        } else {
            throw std::runtime_error("unexpected output: " + kind);
        }
    }
    return mirror;
}

std::string NativeWireBytes(const TCase& testCase)
{
    // The lookup by name sees registered files, so a program that defers registration must add its
    // deferred files first.
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(testCase.MessageName);
    if (!descriptor) {
        throw std::runtime_error("no native message " + testCase.MessageName);
    }
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor);
    if (!prototype) {
        throw std::runtime_error("no generated class of " + testCase.MessageName);
    }
    std::unique_ptr<google::protobuf::Message> message(prototype->New());
    if (!google::protobuf::TextFormat::ParseFromString(testCase.Text, message.get())) {
        throw std::runtime_error("bad text of " + testCase.MessageName + ": " + testCase.Text);
    }
    std::string bytes;
    {
        // The coded stream buffers its output and trims the string to the real length when
        // destroyed, so both streams must end before bytes is returned.
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        // Sorts map entries by key; their order would otherwise vary and equal messages could
        // differ in bytes.
        coded.SetSerializationDeterministic(true);
        message->SerializeToCodedStream(&coded);
    }
    return bytes;
}
}
