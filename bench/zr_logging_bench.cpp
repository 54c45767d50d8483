// Log statements and trace-context switches: a statement below the category's level, a
// statement built into per-thread chunks and handed to a manager that drops it, against
// the same text built with a plain string builder and copied into a shared reference;
// and a trace-context switch with and without a context.

#include <library/cpp/zr/logging/logger.h>

#include <zr/zr/core/tracing/trace_context.h>

#include <benchmark/benchmark.h>

namespace {

using namespace NZR;
using namespace NZR::NLogging;

// Answers every category lookup with one category and lets each event die in Enqueue, so the
// benchmarks pay for building a message but not for queueing, formatting or writing it.
class TDroppingLogManager
    : public ILogManager
{
public:
    TDroppingLogManager()
    {
        Category_.Name = "Bench";
        // Splits the two statement benchmarks: Debug falls below this level, Info reaches it.
        Category_.MinPlainTextLevel = ELogLevel::Info;
        // Equal to the initial Version_, which Category_ points to on the next line. Nothing here
        // changes Version_, so the two stay equal and UpdateCategory can be empty.
        Category_.CurrentVersion = 1;
        Category_.ManagerVersion = &Version_;
    }

    void RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation location, TStringBuf text) override
    {
        anchor->Registered = true;
        anchor->SourceLocation = location;
        anchor->AnchorMessage = TString(text);
    }

    void UpdateAnchor(TLoggingAnchor* anchor) override
    {
        anchor->Enabled = true;
        // Copying the manager's version marks the anchor as up to date with it. If the two
        // differed, the anchor would still look stale after an update.
        anchor->CurrentVersion = Version_.load();
    }

    void Enqueue(TLogEvent&& event) override
    {
        // Touching the message makes the built text count as used. The event is not moved from, so
        // its owner releases it after the call.
        benchmark::DoNotOptimize(event.Message.Begin());
    }

    const TLoggingCategory* GetCategory(TStringBuf) override
    {
        return &Category_;
    }

    void UpdateCategory(TLoggingCategory*) override
    { }

    bool GetAbortOnAlert() const override
    {
        return false;
    }

private:
    std::atomic<int> Version_ = 1;
    TLoggingCategory Category_;
};

TDroppingLogManager* GetManager()
{
    // Created on first use and not deleted, so the pointer held by the loggers stays valid until
    // the process ends.
    static auto* manager = new TDroppingLogManager();
    return manager;
}

void BM_StatementBelowCategoryLevel(benchmark::State& state)
{
    TLogger logger(GetManager(), "Bench");
    int64_t value = 0;
    for (auto _ : state) {
        ZR_LOG_DEBUG(logger, "Request finished (RequestId: %v, Bytes: %v)", ++value, 4096);
    }
}
BENCHMARK(BM_StatementBelowCategoryLevel);

void BM_StatementBuiltInChunks(benchmark::State& state)
{
    TLogger logger(GetManager(), "Bench");
    int64_t value = 0;
    for (auto _ : state) {
        ZR_LOG_INFO(logger, "Request finished (RequestId: %v, Bytes: %v)", ++value, 4096);
    }
}
BENCHMARK(BM_StatementBuiltInChunks);

void BM_SameTextWithStringBuilder(benchmark::State& state)
{
    int64_t value = 0;
    for (auto _ : state) {
        TStringBuilder builder;
        builder.AppendFormat("Request finished (RequestId: %v, Bytes: %v)", ++value, 4096);
        auto ref = TSharedRef::FromString(builder.Flush());
        benchmark::DoNotOptimize(ref.Begin());
    }
}
BENCHMARK(BM_SameTextWithStringBuilder);

void BM_SwitchNullToNull(benchmark::State& state)
{
    for (auto _ : state) {
        // The returned previous context is held until the end of the iteration, so releasing it is
        // timed too.
        auto old = NTracing::SwitchTraceContext(nullptr);
        benchmark::DoNotOptimize(old.Get());
    }
}
BENCHMARK(BM_SwitchNullToNull);

void BM_GuardAroundCallbackRun(benchmark::State& state)
{
    auto context = NTracing::TTraceContext::NewRoot("Bench");
    {
        // The handler is created while the context is installed, unlike the one in
        // BM_GuardWithNullContext. The inner block destroys the handler first, then this guard,
        // and the context last.
        NTracing::TTraceContextSwitchGuard install(context);
        NTracing::TTraceContextHandler captured;
        for (auto _ : state) {
            // The guard lives for one iteration, so both the switch to the handler's context and
            // the switch back are timed.
            auto guard = captured.GetTraceContextGuard();
            benchmark::DoNotOptimize(NTracing::GetCurrentTraceContext());
        }
    }
}
BENCHMARK(BM_GuardAroundCallbackRun);

void BM_GuardWithNullContext(benchmark::State& state)
{
    NTracing::TTraceContextHandler handler;
    for (auto _ : state) {
        auto guard = handler.GetTraceContextGuard();
        benchmark::DoNotOptimize(guard.IsActive());
    }
}
BENCHMARK(BM_GuardWithNullContext);

} // namespace

BENCHMARK_MAIN();
