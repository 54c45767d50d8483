// The client against the loopback agent.
//
//   BM_Send/threads:N      the latency of Send from N threads at once (p50 and p99 in
//                          nanoseconds, as counters); nothing waits for the network.
//   BM_ClientEndToEnd      messages per second from Send to the agent's acknowledgement
//                          of the last one, through the client (batching, sessions).
//   BM_BareStream          the same messages, in batches of the same make-up built
//                          beforehand, written on a plain gRPC bidirectional stream to
//                          the same agent: what the transport and the agent allow.

#include "client.h"
#include "client_impl.h"

#include <pallworth/meldrin/client/testing/fake_agent.h>

#include <benchmark/benchmark.h>

#include <grpcpp/create_channel.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

using namespace NMeldrin;

namespace {
constexpr size_t EndToEndMessages = 20000;

struct TBench
{
    NMeldrinTesting::TFakeAgent Agent;

    TBench()
    {
        Agent.Start();
    }

    static TBench& Get()
    {
        static TBench bench;
        return bench;
    }

    TClientParameters Parameters(size_t maxInflight)
    {
        TClientParameters parameters(TString(Agent.Uri()));
        parameters.SetLog(TLog());
        parameters.SetMaxInflightBytes(maxInflight);
        return parameters;
    }
};

TClientMessage Message(size_t i)
{
    TClientMessage message;
    message.Payload = TString(100, static_cast<char>('a' + i % 26));
    message.Meta.ConstructInPlace();
    (*message.Meta)["log_level"] = (i % 4 == 0) ? "ERROR" : "INFO";
    message.Timestamp = TInstant::MicroSeconds(1'700'000'000'000'000 + i);
    return message;
}

// Shared by the threads of one BM_Send run.
struct TSendRun
{
    TIntrusivePtr<IClient> Client;
    TIntrusivePtr<IClientSession> Session;
    std::mutex Mutex;
    std::vector<uint64_t> Samples;
    std::unique_ptr<std::barrier<>> Done;
};
TSendRun* SendRun = nullptr;

void SendSetup(const benchmark::State& state)
{
    SendRun = new TSendRun();
    // Room for everything: Send's accepting path, not its refusals, is measured.
    SendRun->Client = MakeClient(TBench::Get().Parameters(size_t(1) << 34));
    SendRun->Session = SendRun->Client->CreateSession({});
    SendRun->Done = std::make_unique<std::barrier<>>(state.threads());
}

void SendTeardown(const benchmark::State&)
{
    // Forced: what is still queued is dropped, the agent is not kept busy by it.
    SendRun->Session->Close(TInstant::Zero());
    delete SendRun;
    SendRun = nullptr;
}

void BM_Send(benchmark::State& state)
{
    std::vector<uint64_t> samples;
    samples.reserve(1 << 20);
    size_t i = 0;
    for (auto _ : state) {
        TClientMessage message = Message(i++);
        const auto start = std::chrono::steady_clock::now();
        SendRun->Session->Send(std::move(message));
        const auto stop = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count());
    }
    {
        std::lock_guard<std::mutex> lock(SendRun->Mutex);
        SendRun->Samples.insert(SendRun->Samples.end(), samples.begin(), samples.end());
    }
    SendRun->Done->arrive_and_wait();
    if (state.thread_index() == 0) {
        auto& all = SendRun->Samples;
        std::sort(all.begin(), all.end());
        state.counters["p50_ns"] = static_cast<double>(all[all.size() / 2]);
        state.counters["p99_ns"] = static_cast<double>(all[all.size() * 99 / 100]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Send)->Setup(SendSetup)->Teardown(SendTeardown)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_ClientEndToEnd(benchmark::State& state)
{
    auto client = MakeClient(TBench::Get().Parameters(size_t(1) << 30));
    for (auto _ : state) {
        auto session = client->CreateSession({});
        for (size_t i = 0; i < EndToEndMessages; ++i) {
            session->Send(Message(i));
        }
        // Graceful, without deadline: returns once the agent acknowledged everything.
        session->Close(TInstant::Max());
    }
    state.SetItemsProcessed(state.iterations() * EndToEndMessages);
}
BENCHMARK(BM_ClientEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Batches filled as the client fills them: up to the client's raw batch limit.
std::vector<NMeldrinProto::Request> PrebuiltBatches()
{
    std::vector<NMeldrinProto::Request> batches;
    const size_t limit = TClientParameters("").GrpcMaxMessageSize;
    size_t i = 0;
    while (i < EndToEndMessages) {
        NMeldrinProto::Request request;
        NMeldrin::NPrivate::TClientSession::TRequestBuilder builder(request, limit, Nothing());
        for (; i < EndToEndMessages; ++i) {
            NMeldrin::NPrivate::TClientSession::TPendingMessage pending{Message(i), 0};
            pending.Size = SizeOf(pending.Message);
            if (builder.TryAddMessage(pending, i + 1).LimitExceeded) {
                break;
            }
        }
        batches.push_back(std::move(request));
    }
    return batches;
}

void BM_BareStream(benchmark::State& state)
{
    const auto batches = PrebuiltBatches();
    auto channel = NMeldrin::NPrivate::CreateChannel(TString(TBench::Get().Agent.Uri()));
    auto stub = NMeldrinProto::MeldrinService::NewStub(channel);
    for (auto _ : state) {
        grpc::ClientContext context;
        auto stream = stub->Session(&context);
        NMeldrinProto::Request init;
        init.mutable_initialize();
        stream->Write(init);
        NMeldrinProto::Response response;
        if (!stream->Read(&response) || !response.has_initialized()) {
            state.SkipWithError("no initialized response");
            break;
        }
        for (const auto& batch : batches) {
            stream->Write(batch);
        }
        while (stream->Read(&response) && response.ack().seq_no() < EndToEndMessages) {
        }
        stream->WritesDone();
        while (stream->Read(&response)) {
        }
        stream->Finish();
    }
    state.counters["batches"] = static_cast<double>(batches.size());
    state.SetItemsProcessed(state.iterations() * EndToEndMessages);
}
BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
}

BENCHMARK_MAIN();
