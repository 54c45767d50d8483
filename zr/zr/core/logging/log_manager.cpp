/*
 * Builds the process-wide log manager, forwards the calls of TLogManager to its TImpl and shuts it
 * down. The TImpl constructor runs within the first Get: it ties the periodic executors to
 * EventQueue_, registers the writer factories and then applies a first configuration, which relies
 * on both. Shutdown turns new work away, drains what was accepted and then ends the queue and the
 * thread. BuildAnchorMessage stands apart: it turns the text of a log statement into the message
 * by which its anchor is matched.
 */
#include "log_manager.h"
#include "log_manager_impl.h"

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

namespace {

// Both periods are fixed here; those of flushing, watching and the space check come from the
// configuration.
constexpr TDuration AnchorProfilingPeriod = TDuration::Seconds(15);
constexpr TDuration DiskProfilingPeriod = TDuration::Minutes(5);

bool IsAsciiSpace(char ch) noexcept
{
    // Bytes 9 to 13 and the space. Plain comparisons also work for negative char values, which
    // std::isspace does not accept, so the non-ASCII bytes of a UTF-8 text do not count as blanks.
    return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

TLogManager::TImpl::TImpl()
    : EventCount_(New<NThreading::TEventCount>())
    , EventQueue_(New<TMpscInvokerQueue>(EventCount_, GetThreadTags("Profiling")))
    , LoggingThread_(New<TThread>(this))
    , ShutdownCookie_(RegisterShutdownCallback(
          "LogManager",
          Bind([weakThis = MakeWeak(this)] {
              // The registration holds a weak reference, so it does not keep the manager alive; if
              // the manager is gone, the callback does nothing.
              if (auto strongThis = weakThis.Lock()) {
                  strongThis->Shutdown();
              }
          }),
          /*priority*/ 200))
    , Profiler_("/logging", "zr")
    , MinLogStorageAvailableSpaceGauge_(Profiler_.Gauge("/min_log_storage_available_space"))
    , MinLogStorageFreeSpaceGauge_(Profiler_.Gauge("/min_log_storage_free_space"))
    , DiskProfilingExecutor_(New<TPeriodicExecutor>(
          EventQueue_,
          Bind(&TImpl::OnPeriodicStep, MakeWeak(this), ELogManagerPeriodicStep::DiskProfiling),
          DiskProfilingPeriod))
    , AnchorProfilingExecutor_(New<TPeriodicExecutor>(
          EventQueue_,
          Bind(&TImpl::OnPeriodicStep, MakeWeak(this), ELogManagerPeriodicStep::AnchorProfiling),
          AnchorProfilingPeriod))
    , DequeueExecutor_(New<TPeriodicExecutor>(
          EventQueue_,
          Bind(&TImpl::OnDequeue, MakeStrong(this)),
          DequeuePeriod))
    , FlushExecutor_(New<TPeriodicExecutor>(
          EventQueue_,
          Bind(&TImpl::FlushWriters, MakeStrong(this)),
          std::nullopt))
    , WatchExecutor_(New<TPeriodicExecutor>(
          EventQueue_,
          Bind(&TImpl::WatchWriters, MakeStrong(this)),
          std::nullopt))
    , CheckSpaceExecutor_(New<TPeriodicExecutor>(
          EventQueue_,
          Bind(&TImpl::OnPeriodicStep, MakeStrong(this), ELogManagerPeriodicStep::CheckSpace),
          std::nullopt))
    , CompressionThreadPool_(New<TThreadPool>(1, "LogCompress", /*startThreads*/ false))
{
    SystemWriters_.push_back(CreateStderrLogWriter(
        std::make_unique<TPlainTextLogFormatter>(),
        TString(StderrSystemWriterName)));

    // Factories come before the first configuration: DoUpdateConfig looks up each writer's type
    // among them and throws for an unknown one.
    RegisterWriterFactory(TString(TFileLogWriterConfig::Type), GetFileLogWriterFactory());
    RegisterWriterFactory(TString(TStderrLogWriterConfig::Type), GetStderrLogWriterFactory());

    try {
        if (auto config = TLogManagerConfig::TryCreateFromEnv()) {
            DoUpdateConfig(config, /*fromEnv*/ true);
        }
    } catch (const std::exception& ex) {
        // Logging has no configuration yet, so the error goes straight to standard error. It is
        // not rethrown: the default configuration below takes over, as it does when the
        // environment gives none.
        auto text = Format("Error configuring logging from environment variables\n%v\n", ex.what());
        WriteToStderrRaw(text);
    }

    if (!IsConfiguredFromEnv()) {
        DoUpdateConfig(TLogManagerConfig::CreateDefault(), /*fromEnv*/ false);
    }

    // Must follow the configuration: a new category computes its level from the rules of Config_,
    // which is not set before.
    SystemCategory_ = GetCategory(SystemLoggingCategoryName);
}

////////////////////////////////////////////////////////////////////////////////
// Shutdown.

void TLogManager::TImpl::Shutdown()
{
    // Set before the drain, so that UpdateConfig passes over a configuration still queued instead
    // of replacing the writers during shutdown.
    ShutdownRequested_.store(true);

    if (LoggingThread_->GetThreadId() == GetCurrentThreadId()) {
        // The thread that would empty the queues is this one.
        FlushWriters();
    } else {
        // A thread that never started writes nothing: the wait then runs to its end.
        Synchronize(TInstant::Now() + ShutdownGraceTimeout_.load());
    }

    // The drain above needs the queue and the thread running, so both end only here.
    EventQueue_->Shutdown();
    LoggingThread_->Stop();
}

////////////////////////////////////////////////////////////////////////////////
// Test support.

TFuture<void> TLogManager::TImpl::SetTestingHooks(std::optional<TLogManagerTestingHooks> hooks)
{
    // Hooks, profiler and gauges change in one callback on the logging thread, where the periodic
    // steps run, so no step sees half of the change. The captured this_ keeps the manager alive
    // until then.
    return RunOnLoggingThread(Bind([this, this_ = MakeStrong(this), hooks = std::move(hooks)] {
        TestingHooks_ = hooks;
        auto registry = hooks ? hooks->Registry : nullptr;
        Profiler_ = NProfiling::TProfiler("/logging", "zr", {}, registry);
        // Gauges belong to the profiler that made them, so they are made again along with it.
        MinLogStorageAvailableSpaceGauge_ = Profiler_.Gauge("/min_log_storage_available_space");
        MinLogStorageFreeSpaceGauge_ = Profiler_.Gauge("/min_log_storage_free_space");
        WrittenEventsCounters_.clear();
        // Registered anew, with the new profiler, by the next profiling step.
        AnchorStatsProducer_.Reset();
    }));
}

TFuture<void> TLogManager::TImpl::RunPeriodicStep(ELogManagerPeriodicStep step)
{
    return RunOnLoggingThread(Bind(&TImpl::DoRunPeriodicStep, MakeStrong(this), step));
}

////////////////////////////////////////////////////////////////////////////////

TLogManager::TLogManager()
    : Impl_(New<TImpl>())
{
    NProfiling::TProfiler("", "zr").AddProducer("/logging", Impl_);
    // The hook runs where nothing may be waited for or locked (see ShutdownBeforeTheEnd).
    NZR::NDetail::SetLogManagerShutdownHook([] {
        TLogManager::Get()->Impl_->ShutdownBeforeTheEnd();
    });
}

TLogManager::~TLogManager() = default;

TLogManager* TLogManager::Get()
{
    // Constructed in place on first use and never destroyed.
    alignas(TLogManager) static char storage[sizeof(TLogManager)];
    // The language runs this initializer once: threads that call Get at the same time wait until
    // the constructor has returned. Only a pointer is static, so no destructor runs at exit.
    static TLogManager* const instance = new (storage) TLogManager();
    return instance;
}

ILogManager* GetDefaultLogManager()
{
    return TLogManager::Get();
}

void TLogManager::RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText)
{
    Impl_->RegisterStaticAnchor(anchor, sourceLocation, anchorText);
}

void TLogManager::UpdateAnchor(TLoggingAnchor* anchor)
{
    Impl_->UpdateAnchor(anchor);
}

void TLogManager::Enqueue(TLogEvent&& event)
{
    Impl_->Enqueue(std::move(event));
}

const TLoggingCategory* TLogManager::GetCategory(TStringBuf categoryName)
{
    return Impl_->GetCategory(categoryName);
}

void TLogManager::UpdateCategory(TLoggingCategory* category)
{
    Impl_->UpdateCategory(category);
}

bool TLogManager::GetAbortOnAlert() const
{
    return Impl_->GetAbortOnAlert();
}

void TLogManager::Shutdown()
{
    Impl_->Shutdown();
}

TFuture<void> TLogManager::Configure(TLogManagerConfigPtr config, bool fromEnv)
{
    return Impl_->Configure(std::move(config), fromEnv);
}

void TLogManager::SuppressRequest(TGuid requestId)
{
    Impl_->SuppressRequest(requestId);
}

void TLogManager::Reopen()
{
    Impl_->Reopen();
}

int TLogManager::GetVersion() const
{
    return Impl_->GetVersion();
}

bool TLogManager::IsConfiguredFromEnv() const
{
    return Impl_->IsConfiguredFromEnv();
}

TLoggingAnchor* TLogManager::GetAnchorListHead() const
{
    return Impl_->GetAnchorListHead();
}

void TLogManager::CollectSensors(NProfiling::ISensorWriter* writer) const
{
    Impl_->CollectSensors(writer);
}

TFuture<void> TLogManager::SetTestingHooks(std::optional<TLogManagerTestingHooks> hooks)
{
    return Impl_->SetTestingHooks(std::move(hooks));
}

TFuture<void> TLogManager::RunPeriodicStep(ELogManagerPeriodicStep step)
{
    return Impl_->RunPeriodicStep(step);
}

////////////////////////////////////////////////////////////////////////////////

TString BuildAnchorMessage(::TSourceLocation sourceLocation, TStringBuf anchorText)
{
    if (anchorText.empty()) {
        return Format("%v:%v", sourceLocation.File, sourceLocation.Line);
    }
    // "Chunk opened (Id: %v)" is cut at index 13 to "Chunk opened " and trimmed below to "Chunk
    // opened". Without a "(" find returns npos and the whole text stays.
    auto text = anchorText.substr(0, anchorText.find('('));
    while (!text.empty() && IsAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return TString(text);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
