/*
 * Applies configurations and derives from them the levels of categories and the enabled state of
 * anchors. UpdateConfig runs on the logging thread: it flushes the current writers and calls
 * DoUpdateConfig, which creates the new writers, swaps them in, publishes Config_ under SpinLock_
 * and finally raises Version_. Categories and anchors record the version they were computed at,
 * and UpdateCategory and UpdateAnchor compute them again from Config_ under the same lock. A
 * configuration must be in force before the first category or anchor is computed, since both read
 * Config_ unchecked.
 */
#include "log_manager_impl.h"

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////
// Categories and anchors.

const TLoggingCategory* TLogManager::TImpl::GetCategory(TStringBuf categoryName)
{
    if (categoryName.empty()) {
        return nullptr;
    }
    auto guard = Guard(SpinLock_);
    if (auto it = Categories_.find(categoryName); it != Categories_.end()) {
        return it->second.get();
    }
    auto category = std::make_unique<TLoggingCategory>();
    category->Name = TString(categoryName);
    category->ManagerVersion = &Version_;
    DoUpdateCategory(category.get());
    auto* result = category.get();
    // The map owns the category through a unique_ptr, so a rehash leaves the object in place and
    // the returned pointer stays valid.
    Categories_.emplace(TString(categoryName), std::move(category));
    return result;
}

void TLogManager::TImpl::UpdateCategory(TLoggingCategory* category)
{
    auto guard = Guard(SpinLock_);
    DoUpdateCategory(category);
}

void TLogManager::TImpl::RegisterStaticAnchor(TLoggingAnchor* anchor, ::TSourceLocation sourceLocation, TStringBuf anchorText)
{
    // Only the first call goes on, so an anchor enters the list once; pushing the head again would
    // make its NextAnchor point to itself.
    if (anchor->Registered.exchange(true)) {
        return;
    }
    auto guard = Guard(SpinLock_);
    anchor->SourceLocation = sourceLocation;
    anchor->AnchorMessage = BuildAnchorMessage(sourceLocation, anchorText);
    DoRegisterAnchor(anchor);
}

void TLogManager::TImpl::UpdateAnchor(TLoggingAnchor* anchor)
{
    auto guard = Guard(SpinLock_);
    // One matching prefix is enough: with "Chunk" in SuppressedMessages, the anchor "Chunk opened"
    // is disabled.
    bool enabled = true;
    for (const auto& prefix : Config_->SuppressedMessages) {
        if (TStringBuf(anchor->AnchorMessage).StartsWith(prefix)) {
            enabled = false;
            break;
        }
    }
    anchor->Enabled.store(enabled, std::memory_order_relaxed);
    anchor->CurrentVersion.store(GetVersion(), std::memory_order_relaxed);
}

////////////////////////////////////////////////////////////////////////////////
// Configuration.

void TLogManager::TImpl::RegisterWriterFactory(const TString& typeName, ILogWriterFactoryPtr factory)
{
    auto guard = Guard(SpinLock_);
    ZR_VERIFY(WriterFactories_.emplace(typeName, std::move(factory)).second);
}

void TLogManager::TImpl::UpdateConfig(TConfigEvent& event)
{
    LoggingThreadAffinity_.Check();

    if (ShutdownRequested_.load() || LoggingThread_->IsStopping()) {
        return;
    }

    AbortOnAlert_.store(event.Config->AbortOnAlert);

    EnsureStarted();

    // The outgoing writers are flushed while they still exist; DoUpdateConfig drops them.
    FlushWriters();

    // A failure ends in the caller's future, not on the logging thread. An equal configuration,
    // for which DoUpdateConfig returns early, counts as success.
    try {
        DoUpdateConfig(event.Config, event.FromEnv);
        event.Promise.Set();
    } catch (const std::exception& ex) {
        event.Promise.Set(TError(ex));
    }
}

std::unique_ptr<ILogFormatter> TLogManager::TImpl::CreateFormatter(const TLogWriterConfigPtr& writerConfig)
{
    switch (writerConfig->Format) {
        case ELogFormat::PlainText:
            return std::make_unique<TPlainTextLogFormatter>(
                writerConfig->AreSystemMessagesEnabled(),
                writerConfig->EnableSourceLocation);
        case ELogFormat::Json:
        case ELogFormat::Kson:
            return std::make_unique<TStructuredLogFormatter>(
                writerConfig->Format,
                writerConfig->CommonFields,
                writerConfig->AreSystemMessagesEnabled(),
                writerConfig->JsonFormat);
        default:
            ZR_ABORT();
    }
}

void TLogManager::TImpl::DoUpdateConfig(const TLogManagerConfigPtr& config, bool fromEnv)
{
    // An equal configuration changes nothing.
    if (Config_) {
        auto* factory = NKTree::GetEphemeralNodeFactory(/*shouldHideAttributes*/ false);
        // Contents are compared as trees, so a different object with equal settings also returns
        // here: the writers stay and Version_ does not move.
        if (NKTree::AreNodesEqual(NKTree::ConvertToNode(Config_, factory), NKTree::ConvertToNode(config, factory))) {
            return;
        }
    }

    // Nothing of the manager changes until every writer exists: a configuration that
    // fails on the way leaves the previous one in force, writers included. The lock
    // (fork-aware) covers only the lookups: a fork waits for it, so no factory code runs
    // under it.
    THashMap<TString, ILogWriterFactoryPtr> typeToFactory;
    for (const auto& [name, node] : config->Writers) {
        auto writerConfig = NKTree::ConvertTo<TLogWriterConfigPtr>(node);
        // Each type is looked up once: three writers of two types take the lock twice. This loop
        // ends before the first writer is created, so an unknown type is reported while no new
        // writer exists.
        auto it = typeToFactory.find(writerConfig->Type);
        if (it == typeToFactory.end()) {
            ILogWriterFactoryPtr factory;
            {
                auto guard = Guard(SpinLock_);
                if (auto factoryIt = WriterFactories_.find(writerConfig->Type); factoryIt != WriterFactories_.end()) {
                    factory = factoryIt->second;
                }
            }
            if (!factory) {
                THROW_ERROR_EXCEPTION("Unknown log writer type %Qv", writerConfig->Type);
            }
            it = typeToFactory.emplace(writerConfig->Type, std::move(factory)).first;
        }
        it->second->ValidateConfig(node);
    }

    THashMap<TString, ILogWriterPtr> writers;
    for (const auto& [name, node] : config->Writers) {
        auto writerConfig = NKTree::ConvertTo<TLogWriterConfigPtr>(node);
        auto formatter = CreateFormatter(writerConfig);
        const auto& factory = typeToFactory.at(writerConfig->Type);
        auto writer = factory->CreateWriter(std::move(formatter), name, node, this);
        writer->SetRateLimit(writerConfig->RateLimit);
        writer->SetCategoryRateLimits(config->CategoryRateLimits);
        ZR_VERIFY(writers.emplace(name, std::move(writer)).second);
    }

    // Emptied together with the swap, so that no cached choice leads to a writer of the previous
    // configuration.
    CachedWriters_.clear();
    Writers_.swap(writers);
    // The previous writers go here, before the settings change.
    writers.clear();
    // Needs the new Writers_ in place, and gets config as an argument because Config_ still holds
    // the previous one.
    UpdateNotificationWatches(config);

    {
        auto guard = Guard(SpinLock_);
        Config_ = config;
    }
    ShutdownGraceTimeout_.store(config->ShutdownGraceTimeout);
    ConfiguredFromEnv_.store(fromEnv);
    HighBacklogWatermark_.store(static_cast<uint64_t>(config->HighBacklogWatermark));
    LowBacklogWatermark_.store(static_cast<uint64_t>(config->LowBacklogWatermark));
    RequestSuppressionEnabled_.store(config->RequestSuppressionTimeout != TDuration::Zero());
    CompressionThreadPool_->Configure(config->CompressionThreadCount);

    // With a timeout of 10 s and a DequeuePeriod of 30 ms, the set is given (10 + 0.03) * 2 =
    // 20.06 s.
    if (config->RequestSuppressionTimeout != TDuration::Zero()) {
        // Within range: the configuration bounds the timeout accordingly.
        SuppressedRequestIdSet_.Reconfigure((config->RequestSuppressionTimeout + DequeuePeriod) * 2);
    } else {
        SuppressedRequestIdSet_.Clear();
        SuppressedRequestIdQueue_.DequeueAll();
    }

    FlushExecutor_->SetPeriod(config->FlushPeriod);
    WatchExecutor_->SetPeriod(config->WatchPeriod);
    CheckSpaceExecutor_->SetPeriod(config->CheckSpacePeriod);

    // Raised after Config_ is published. If version 5 came first, a category could be computed
    // from the old rules, be marked 5 and stay stale until the next change. In this order, one
    // computed in between has the new rules but is marked 4, and is merely computed once more.
    ++Version_;
}

void TLogManager::TImpl::UpdateNotificationWatches(const TLogManagerConfigPtr& config)
{
    // The old watches go before the new ones are made: a backend may hand a new watch of
    // the same file the descriptor of the old one.
    NotificationWatchesIndex_.clear();
    // The index holds plain pointers to these watches, so it is emptied first and no entry
    // outlives its watch.
    NotificationWatches_.clear();

    // In the order the writers were created.
    for (const auto& [name, node] : config->Writers) {
        auto fileWriter = AsFileLogWriter(Writers_.at(name));
        if (!fileWriter) {
            continue;
        }
        auto watch = CreateNotificationWatch(config, fileWriter);
        if (watch && watch->IsValid()) {
            EmplaceOrCrash(NotificationWatchesIndex_, watch->GetWD(), watch.get());
        }
        // Null and invalid watches enter the list too, so its readers must check for them; the
        // index has valid ones only.
        NotificationWatches_.push_back(std::move(watch));
    }
}

void TLogManager::TImpl::DoUpdateCategory(TLoggingCategory* category)
{
    // Callers hold SpinLock_. The lowest MinLevel of the applicable rules wins: Info and Debug
    // give Debug. With no applicable rule the level stays at Maximum.
    auto level = ELogLevel::Maximum;
    for (const auto& rule : Config_->Rules) {
        if (rule->IsApplicable(category->Name, ELogFamily::PlainText) && rule->MinLevel < level) {
            level = rule->MinLevel;
        }
    }
    category->MinPlainTextLevel.store(level, std::memory_order_relaxed);
    category->CurrentVersion.store(GetVersion(), std::memory_order_relaxed);
}

void TLogManager::TImpl::DoRegisterAnchor(TLoggingAnchor* anchor)
{
    // Callers hold SpinLock_, so two pushes cannot lose each other. NextAnchor is set before the
    // head is stored: with A as head, B first points to A and then becomes the head, so a walk
    // from the head finds the whole list.
    anchor->NextAnchor = AnchorListHead_.load();
    AnchorListHead_.store(anchor);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
