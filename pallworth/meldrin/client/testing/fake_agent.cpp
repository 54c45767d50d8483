/*
 * Spawns a Python agent as a child process and drives it through files in one scratch directory.
 * Start launches the child and blocks on a pipe from its stdout until the line READY arrives; Kill
 * ends and reaps it. Set and Stats each go through Command, which opens a new connection to the
 * control socket, while Journal reads the journal file directly and so works with no agent
 * running. The directory lives as long as the object, so a restarted agent gets the same socket
 * and journal paths.
 */
#include "fake_agent.h"

#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The agent's script and the generated Python schemas (k_build_paths).
extern const char MELDRIN_FAKE_AGENT[];
extern const char MELDRIN_PROTO_PY_ROOT[];

namespace NMeldrinTesting {
namespace {
// Two lowercase hex digits make one byte: "4a" gives 4 * 16 + 10 = 74, the letter J. A last digit
// without a partner is ignored.
std::string HexDecode(const std::string& hex)
{
    std::string result;
    result.reserve(hex.size() / 2);
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        result.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    }
    return result;
}
}

TFakeAgent::TFakeAgent() = default;

TFakeAgent::~TFakeAgent()
{
    // The destructor body runs before the members are destroyed, so the child is gone while Dir_
    // still exists.
    Kill();
}

std::string TFakeAgent::Uri() const
{
    return "unix:" + Dir_.File("agent.sock");
}

void TFakeAgent::Start(const std::string& configJson)
{
    // One child at most: a second Start is a restart, and Pid_ must not be overwritten while it
    // names a live process.
    Kill();
    int out[2];
    if (pipe(out) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    // The child applies these actions in the order they are added: the pipe must become its stdout
    // before the original descriptor is closed.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Its diagnostics go to a file of its own: an agent that outlives a crashed test must
    // not hold the test runner's output open.
    const std::string log = Dir_.File("agent.log");
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);

    // The runner's own PYTHONPATH and GRPC_ variables must not reach the agent. rfind with
    // position 0 is a prefix test.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("PYTHONPATH=", 0) != 0 && std::string(*e).rfind("GRPC_", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    env.emplace_back(std::string("PYTHONPATH=") + MELDRIN_PROTO_PY_ROOT);
    // The pointers refer into the strings of env, so they are taken only once env is complete:
    // growing it could move the strings. posix_spawn needs the closing null.
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> args = {
        K_PYTHON_EXECUTABLE,
        MELDRIN_FAKE_AGENT,
        "--socket",
        Dir_.File("agent.sock"),
        "--control",
        Dir_.File("control.sock"),
        "--journal",
        JournalPath(),
        "--config",
        configJson,
    };
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = posix_spawn(&Pid_, K_PYTHON_EXECUTABLE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end open, the read below would never see end of file if the child
    // died before READY.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        // A failed spawn leaves the pid unspecified; -1 keeps Running false and Kill idle.
        Pid_ = -1;
        throw std::runtime_error("posix_spawn failed");
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    close(out[0]);
    if (line != "READY") {
        Kill();
        throw std::runtime_error("fake agent did not start: " + line);
    }
}

void TFakeAgent::Kill()
{
    // The test matters: kill with pid -1 would signal every process the caller may signal.
    if (Pid_ > 0) {
        kill(Pid_, SIGKILL);
        int status = 0;
        // Reaps the zombie and waits for the exit, so a following Start doesn't overlap the old
        // process.
        waitpid(Pid_, &status, 0);
        Pid_ = -1;
    }
}

std::string TFakeAgent::Command(const std::string& line)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string path = Dir_.File("control.sock");
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        throw std::runtime_error("cannot reach the fake agent's control socket");
    }
    const std::string request = line + "\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        throw std::runtime_error("control write failed");
    }
    // An answer may come in several pieces; a newline at the end completes it. End of file or a
    // read error returns what has arrived so far, perhaps nothing, which Stats then rejects as
    // unparsable.
    std::string answer;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            break;
        }
        answer.append(buf, n);
        if (!answer.empty() && answer.back() == '\n') {
            break;
        }
    }
    close(fd);
    return answer;
}

void TFakeAgent::Set(const std::string& configJson)
{
    // The config is pasted in as is, so it must be a JSON value: {"a": 1} is sent as {"set": {"a":
    // 1}}.
    Command("{\"set\": " + configJson + "}");
}

rapidjson::Document TFakeAgent::Stats()
{
    rapidjson::Document doc;
    doc.Parse(Command("{\"stats\": true}").c_str());
    if (doc.HasParseError()) {
        throw std::runtime_error("bad stats from the fake agent");
    }
    return doc;
}

std::string TFakeAgent::JournalPath() const
{
    return Dir_.File("journal");
}

std::vector<TJournalRecord> TFakeAgent::Journal() const
{
    std::vector<TJournalRecord> result;
    // With no journal file yet, getline fails at once and the result is empty.
    std::ifstream in(JournalPath());
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        // Skips a line that isn't whole JSON, such as a record cut short by SIGKILL.
        if (doc.HasParseError()) {
            continue;
        }
        TJournalRecord record;
        record.Session = doc["session"].GetString();
        record.SeqNo = doc["seq"].GetUint64();
        record.Timestamp = doc["ts"].GetUint64();
        record.Payload = HexDecode(doc["payload"].GetString());
        for (auto& m : doc["meta"].GetObject()) {
            // The explicit length keeps zero bytes inside a value.
            record.Meta[m.name.GetString()] = std::string(m.value.GetString(), m.value.GetStringLength());
        }
        result.push_back(std::move(record));
    }
    return result;
}
}
