#pragma once

// Test helper: runs fake_agent.py (Debian's python3.11 with the generated protobuf
// modules) in a private directory, controls it through its control socket and reads its
// journal back.
//
//   TFakeAgent agent;                                  // a fresh private directory
//   agent.Start(R"({"max_receive": 4096})");
//   auto client = NMeldrin::MakeClient(NMeldrin::TClientParameters(agent.Uri()));
//   ...
//   agent.Set(R"({"ack_delay": 0.05})");
//   agent.Kill();                                      // SIGKILL, mid-whatever
//   agent.Start();                                     // same journal: resumes
//   for (const auto& r : agent.Journal()) { ... }
//
// One thread at a time; not for production use.

#include <util/system/testing/scratch_dir.h>

#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace NMeldrinTesting {
struct TJournalRecord
{
    std::string Session;
    uint64_t SeqNo = 0;
    uint64_t Timestamp = 0;
    std::string Payload;
    std::map<std::string, std::string> Meta;
};

class TFakeAgent
{
public:
    TFakeAgent();
    ~TFakeAgent();

    // Starts the agent with the journal of earlier runs; returns once it listens.
    void Start(const std::string& configJson = "{}");
    void Kill();
    bool Running() const noexcept
    {
        return Pid_ > 0;
    }

    std::string Uri() const;
    const std::string& Dir() const noexcept
    {
        return Dir_.Path();
    }

    // {"set": config}
    void Set(const std::string& configJson);
    // The parsed answer to {"stats": true}.
    rapidjson::Document Stats();
    // Polls Stats until pred holds or the time runs out; returns whether it held. The
    // default limit is for a broken test only.
    template <class TPred>
    bool WaitFor(TPred pred, int timeoutMs = 60000);

    std::vector<TJournalRecord> Journal() const;
    // The journal's file: one JSON record per line.
    std::string JournalPath() const;

private:
    std::string Command(const std::string& line);

    const NTesting::TScratchDir Dir_{"meldrin_agent"};
    pid_t Pid_ = -1;
};

template <class TPred>
bool TFakeAgent::WaitFor(TPred pred, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred(Stats())) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}
}
