// The log manager end to end against spdlog's asynchronous logger, and the compressed log
// files against the zstd and gzip tools.
//
// Logging: 1, 4 and 16 producer threads log 1,000,000 events in all, each a message with
// two integer arguments formatted into a plain-text line of the same fields (local time
// with microseconds, level, logger name, message, thread) and written to a file, without
// any fsync. Both run one writing thread behind a queue of the same bound, the second
// argument: 8192 events, where producers outrun the writer and both drop what does not
// fit (spdlog its oldest queued message, the log manager the new event while the backlog
// is at its watermarks, both set to the bound), or 1,048,576, above the event count, where
// nothing waits and nothing is dropped. The label gives the events dropped. Reported:
// events per second from the first call to the file holding every event that was kept
// (items_per_second), producer-side rate, p50 and p99 of one producer call, events dropped
// and the peak backlog (queued, not yet written).
//
// Compression: the same 64 MiB of log text through the zstd log file (one compression
// thread) against `zstd -T1` and through the gzip log file against `gzip`, both at level 6.

#include <zr/zr/core/logging/compression.h>
#include <zr/zr/core/logging/config.h>
#include <zr/zr/core/logging/formatter.h>
#include <zr/zr/core/logging/log_manager.h>
#include <zr/zr/core/logging/random_access_gzip.h>
#include <zr/zr/core/logging/zstd_compression.h>

#include <zr/zr/core/concurrency/thread_pool.h>
#include <zr/zr/core/ktree/ephemeral_node_factory.h>
#include <zr/zr/core/ktree/kson_serializable.h>
#include <zr/zr/core/ktree/node_serialize.h>
#include <zr/zr/library/profiling/producer.h>

#include <library/cpp/zr/cpu_clock/clock.h>
#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/string/format.h>

#include <util/stream/str.h>

#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace NZR;
using namespace NZR::NLogging;

constexpr int64_t EventCount = 1'000'000;

TString MakeTempDirectory()
{
    char pattern[] = "/tmp/zr_log_bench_XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::abort();
    }
    return pattern;
}

struct TRunResult
{
    double Seconds = 0;
    double ProducerSeconds = 0;
    std::vector<double> CallNanoseconds;
    double Dropped = 0;
    double PeakBacklog = 0;
};

// Runs `threadCount` producers that call `log(thread, index)` for their share of the
// events, timing each call; `drain` returns once everything is in the file; `backlog`
// reads the number of queued events, sampled by a monitor thread.
template <class TLog, class TDrain, class TBacklog>
TRunResult RunProducers(int threadCount, TLog log, TDrain drain, TBacklog backlog)
{
    TRunResult result;
    auto ticksToNanoseconds = GetTicksToMicroseconds() * 1000;
    std::vector<std::vector<float>> latencies(threadCount);
    std::atomic<bool> done = false;
    std::atomic<double> peak = 0;
    std::thread monitor([&] {
        while (!done.load()) {
            auto value = backlog();
            if (value > peak.load()) {
                peak.store(value);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    std::barrier start(threadCount + 1);
    std::vector<std::thread> producers;
    for (int thread = 0; thread < threadCount; ++thread) {
        producers.emplace_back([&, thread] {
            auto& own = latencies[thread];
            auto count = EventCount / threadCount;
            own.reserve(count);
            start.arrive_and_wait();
            for (int64_t index = 0; index < count; ++index) {
                auto before = GetCpuInstant();
                log(thread, index);
                own.push_back(static_cast<float>((GetCpuInstant() - before) * ticksToNanoseconds));
            }
        });
    }
    start.arrive_and_wait();
    auto begin = std::chrono::steady_clock::now();
    for (auto& producer : producers) {
        producer.join();
    }
    auto producersDone = std::chrono::steady_clock::now();
    drain();
    auto end = std::chrono::steady_clock::now();
    done.store(true);
    monitor.join();

    result.Seconds = std::chrono::duration<double>(end - begin).count();
    result.ProducerSeconds = std::chrono::duration<double>(producersDone - begin).count();
    result.PeakBacklog = peak.load();
    for (auto& own : latencies) {
        result.CallNanoseconds.insert(result.CallNanoseconds.end(), own.begin(), own.end());
    }
    return result;
}

void Report(benchmark::State& state, TRunResult& result)
{
    auto& calls = result.CallNanoseconds;
    auto percentile = [&](double fraction) {
        auto position = calls.begin() + static_cast<ptrdiff_t>(fraction * (calls.size() - 1));
        std::nth_element(calls.begin(), position, calls.end());
        return static_cast<double>(*position);
    };
    state.SetIterationTime(result.Seconds);
    state.counters["events_per_second"] = static_cast<double>(calls.size()) / result.Seconds;
    state.counters["producer_events_per_second"] = static_cast<double>(calls.size()) / result.ProducerSeconds;
    state.counters["p50_ns"] = percentile(0.5);
    state.counters["p99_ns"] = percentile(0.99);
    state.counters["dropped"] = result.Dropped;
    state.counters["peak_backlog"] = result.PeakBacklog;
    state.SetLabel(Format("dropped %v", static_cast<int64_t>(result.Dropped)));
}

TLogManagerConfigPtr CreateBenchConfig(const TString& path, int64_t bound)
{
    auto text = Format(
        "{writers={bench={type=file;file_name=\"%v\"}};"
        "rules=[{include_categories=[Bench];writers=[bench]}];"
        "high_backlog_watermark=%v;low_backlog_watermark=%v}",
        path,
        bound,
        bound);
    return NKTree::ConvertTo<TLogManagerConfigPtr>(
        NKTree::ConvertToNode(NKson::TKsonString(text, NKson::EKsonType::Node), NKTree::GetEphemeralNodeFactory(false)));
}

double GetDroppedEvents()
{
    NProfiling::TSensorBuffer buffer;
    TLogManager::Get()->CollectSensors(&buffer);
    for (const auto& [name, tags, value] : buffer.GetCounters()) {
        if (name == "/dropped_events") {
            return static_cast<double>(value);
        }
    }
    return 0;
}

double GetBacklog()
{
    NProfiling::TSensorBuffer buffer;
    TLogManager::Get()->CollectSensors(&buffer);
    for (const auto& [name, tags, value] : buffer.GetGauges()) {
        if (name == "/backlog_events") {
            return value;
        }
    }
    return 0;
}

void BM_LogManager(benchmark::State& state)
{
    auto threadCount = static_cast<int>(state.range(0));
    auto directory = MakeTempDirectory();
    auto path = directory + "/manager.log";
    auto config = CreateBenchConfig(path, state.range(1));
    auto* manager = TLogManager::Get();
    manager->Configure(config).Get().ThrowOnError();
    static const TLogger Logger("Bench");

    for (auto _ : state) {
        auto droppedBefore = GetDroppedEvents();
        auto result = RunProducers(
            threadCount,
            [](int thread, int64_t index) {
                ZR_LOG_INFO(Logger, "Request processed (Id: %v, Size: %v)", index, thread);
            },
            [&] {
                // Handled after every event logged before it, with the writers flushed.
                manager->Configure(config).Get().ThrowOnError();
            },
            GetBacklog);
        result.Dropped = GetDroppedEvents() - droppedBefore;
        Report(state, result);
    }

    manager->Configure(TLogManagerConfig::CreateDefault()).Get().ThrowOnError();
    std::filesystem::remove_all(directory.c_str());
}

void BM_Spdlog(benchmark::State& state)
{
    auto threadCount = static_cast<int>(state.range(0));
    auto directory = MakeTempDirectory();

    for (auto _ : state) {
        auto pool = std::make_shared<spdlog::details::thread_pool>(static_cast<size_t>(state.range(1)), 1);
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((directory + "/spdlog.log").c_str());
        // Drops rather than waits, as the log manager does: a full queue loses its oldest
        // message to the new one.
        auto logger = std::make_shared<spdlog::async_logger>(
            "Bench", sink, pool, spdlog::async_overflow_policy::overrun_oldest);
        // The same fields as the plain-text line.
        logger->set_pattern("%Y-%m-%d %H:%M:%S,%f\t%L\t%n\t%v\t%t\t\t");
        size_t dropped = 0;

        auto result = RunProducers(
            threadCount,
            [&](int thread, int64_t index) {
                logger->info("Request processed (Id: {}, Size: {})", index, thread);
            },
            [&] {
                logger->flush();
                logger.reset();
                // Joins the worker once it has taken every queued message, the flush last.
                dropped = pool->overrun_counter();
                pool.reset();
            },
            [&] {
                auto current = pool;
                return current ? static_cast<double>(current->queue_size()) : 0.0;
            });
        result.Dropped = static_cast<double>(dropped);
        Report(state, result);
    }

    std::filesystem::remove_all(directory.c_str());
}

// Producer threads, queue bound.
void LoggingArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgsProduct({{1, 4, 16}, {8192, 1 << 20}});
}

BENCHMARK(BM_LogManager)->Apply(LoggingArgs)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Spdlog)->Apply(LoggingArgs)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

////////////////////////////////////////////////////////////////////////////////

constexpr size_t CompressionTextSize = 64 << 20;

const TString& GetLogText()
{
    static const TString text = [] {
        TPlainTextLogFormatter formatter;
        TLoggingCategory category;
        category.Name = "Bench";
        TStringStream output;
        for (int64_t index = 0; output.Str().size() < CompressionTextSize; ++index) {
            TLogEvent event;
            event.Category = &category;
            event.Level = index % 7 == 0 ? ELogLevel::Debug : ELogLevel::Info;
            event.Instant = GetCpuInstant();
            event.ThreadId = 0x1000 + index % 16;
            event.Message = TSharedRef::FromString(Format(
                "Request processed (Id: %v, Size: %v, Path: //home/data/table_%v)", index, index * 37 % 100000, index % 512));
            formatter.WriteFormatted(&output, event);
        }
        return TString(output.Str());
    }();
    return text;
}

void SetCompressionCounters(benchmark::State& state, double seconds, int64_t compressedSize)
{
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<int64_t>(CompressionTextSize));
    state.counters["ratio"] = static_cast<double>(CompressionTextSize) / static_cast<double>(compressedSize);
}

// The text goes through the output in pieces of a flush period's worth of lines, then the
// output is finished; the time includes making the output.
template <class TMakeOutput>
void WriteThroughLogFile(benchmark::State& state, TStringBuf fileName, TMakeOutput makeOutput)
{
    const auto& text = GetLogText();
    auto directory = MakeTempDirectory();
    auto path = directory + "/" + fileName;
    for (auto _ : state) {
        std::filesystem::remove(path.c_str());
        auto begin = std::chrono::steady_clock::now();
        IStreamLogOutputPtr output = makeOutput(TFile(path, OpenAlways | RdWr));
        for (size_t position = 0; position < text.size(); position += 1 << 20) {
            output->Write(text.data() + position, std::min<size_t>(1 << 20, text.size() - position));
        }
        output->Finish();
        auto end = std::chrono::steady_clock::now();
        SetCompressionCounters(state, std::chrono::duration<double>(end - begin).count(), TFile(path, RdOnly).GetLength());
    }
    std::filesystem::remove_all(directory.c_str());
}

void BM_ZstdLogFile(benchmark::State& state)
{
    auto pool = New<NConcurrency::TThreadPool>(1, "BenchCompress");
    WriteThroughLogFile(state, "bench.zst", [&](TFile file) {
        return New<TAppendableCompressedFile>(std::move(file), CreateZstdCompressionCodec(6), pool->GetInvoker(), false);
    });
}

void BM_GzipLogFile(benchmark::State& state)
{
    WriteThroughLogFile(state, "bench.gz", [](TFile file) {
        return New<TRandomAccessGZipFile>(std::move(file), 6);
    });
}

// The tool reads the text from a file and writes to another; the time is the process's.
void RunTool(benchmark::State& state, const char* command)
{
    const auto& text = GetLogText();
    auto directory = MakeTempDirectory();
    auto input = directory + "/input.log";
    {
        std::ofstream file(input.c_str(), std::ios::binary);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    auto output = directory + "/output";
    for (auto _ : state) {
        auto line = Format("%v < '%v' > '%v'", command, input, output);
        auto begin = std::chrono::steady_clock::now();
        if (std::system(line.c_str()) != 0) {
            state.SkipWithError("the tool failed");
            break;
        }
        auto end = std::chrono::steady_clock::now();
        SetCompressionCounters(state, std::chrono::duration<double>(end - begin).count(), std::filesystem::file_size(output.c_str()));
    }
    std::filesystem::remove_all(directory.c_str());
}

void BM_ZstdTool(benchmark::State& state)
{
    RunTool(state, "zstd -T1 -6 -q -c");
}

void BM_GzipTool(benchmark::State& state)
{
    RunTool(state, "gzip -6 -c");
}

BENCHMARK(BM_ZstdLogFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdTool)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipLogFile)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipTool)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
