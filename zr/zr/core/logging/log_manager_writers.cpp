/*
 * Each event first serves a pending reopen request, is then counted by category and level, and
 * finally goes to the writers that the rules, or the system category, select. The counter and the
 * writer list are both cached by key, so the rules are walked only for a new combination of
 * category, level and family. Flushing publishes how many events were written, which is the count
 * a shutdown waits for. The two host methods at the top serve the writers themselves.
 */
#include "log_manager_impl.h"

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////
// Writer host.

IInvokerPtr TLogManager::TImpl::GetCompressionInvoker()
{
    return CompressionThreadPool_->GetInvoker();
}

NFS::TDiskSpaceStatistics TLogManager::TImpl::GetDiskSpaceStatistics(const TString& directory)
{
    // The hooks object and its function may each be unset, so both are tested before the file
    // system is asked.
    if (TestingHooks_ && TestingHooks_->GetDiskSpaceStatistics) {
        return TestingHooks_->GetDiskSpaceStatistics(directory);
    }
    return NFS::GetDiskSpaceStatistics(directory);
}

////////////////////////////////////////////////////////////////////////////////
// Writing (logging thread).

void TLogManager::TImpl::WriteEvent(const TLogEvent& event)
{
    if (ReopenRequested_.load()) {
        // Cleared before the reload, not after it: a reopen requested while the writers reload
        // then stays set and is served at the next event.
        ReopenRequested_.store(false);
        ReloadWriters();
    }

    GetWrittenEventsCounter(event).Increment();

    for (const auto& writer : GetWriters(event)) {
        writer->Write(event);
    }
}

const std::vector<ILogWriterPtr>& TLogManager::TImpl::GetWriters(const TLogEvent& event)
{
    LoggingThreadAffinity_.Check();

    // The system category is recognized by identity, not by name, and bypasses both the rules and
    // the cache.
    if (event.Category == SystemCategory_) {
        return SystemWriters_;
    }

    // A cached list holds only for the Config_ and Writers_ it was built from, so a change of
    // either must come with a cleared cache.
    TLogWriterCacheKey key{event.Category->Name, event.Level, event.Family};
    if (auto it = CachedWriters_.find(key); it != CachedWriters_.end()) {
        return it->second;
    }

    // A set, so that a writer named by several matching rules gets the event once: rules with
    // writers {a, b} and {b, c} give a, b and c.
    THashSet<TString> writerNames;
    for (const auto& rule : Config_->Rules) {
        if (rule->IsApplicable(event.Category->Name, event.Level, event.Family)) {
            writerNames.insert(rule->Writers.begin(), rule->Writers.end());
        }
    }

    std::vector<ILogWriterPtr> writers;
    for (const auto& name : writerNames) {
        auto it = Writers_.find(name);
        ZR_VERIFY(it != Writers_.end());
        writers.push_back(it->second);
    }

    // An empty list is cached too: an event that no rule accepts is counted but written nowhere.
    return CachedWriters_.emplace(key, std::move(writers)).first->second;
}

const NProfiling::TCounter& TLogManager::TImpl::GetWrittenEventsCounter(const TLogEvent& event)
{
    std::pair<TStringBuf, ELogLevel> key(event.Category->Name, event.Level);
    if (auto it = WrittenEventsCounters_.find(key); it != WrittenEventsCounters_.end()) {
        return it->second;
    }
    auto counter = Profiler_
                       .WithSparse()
                       .WithTag("category", event.Category->Name)
                       .WithTag("level", FormatEnum(event.Level))
                       .Counter("/written_events");
    return WrittenEventsCounters_.emplace(key, std::move(counter)).first->second;
}

////////////////////////////////////////////////////////////////////////////////
// Flush and reload (logging thread).

void TLogManager::TImpl::FlushWriters()
{
    for (const auto& [name, writer] : Writers_) {
        writer->Flush();
    }
    // Stored only after the loop, so that a waiter that sees the new count knows the writers'
    // Flush calls have returned.
    FlushedEvents_.store(WrittenEvents_.load());
    // Only a shutdown waits for the flush; it sets the flag before it looks at the count.
    if (ShutdownRequested_.load()) {
        FlushedEventsChanged_.NotifyAll();
    }
}

void TLogManager::TImpl::ReloadWriters()
{
    ++Version_;
    for (const auto& [name, writer] : Writers_) {
        writer->Reload();
    }
}

////////////////////////////////////////////////////////////////////////////////
// File watches (logging thread).

void TLogManager::TImpl::WatchWriters()
{
    LoggingThreadAffinity_.Check();

    // Always so here: there is no file-change backend.
    if (!NotificationHandle_) {
        return;
    }

    int previous = -1;
    while (true) {
        int current = NotificationHandle_->Poll();
        if (current <= 0) {
            return;
        }
        // Consecutive reports of one descriptor run its watch once.
        if (current == previous) {
            // For example, reports 5, 5, 7, 0 run watch 5 once and watch 7 once, then end the
            // poll.
            continue;
        }
        auto it = NotificationWatchesIndex_.find(current);
        if (it == NotificationWatchesIndex_.end()) {
            continue;
        }
        auto* watch = it->second;
        watch->Run();
        // Run may have changed the descriptor, which is the index key, so the old entry goes
        // before the watch is listed under the new one.
        if (watch->GetWD() != current) {
            NotificationWatchesIndex_.erase(it);
            // A watch that got no new descriptor stays listed, out of the index, until
            // the next configuration.
            if (watch->IsValid()) {
                EmplaceOrCrash(NotificationWatchesIndex_, watch->GetWD(), watch);
            }
        }
        previous = current;
    }
}

std::unique_ptr<TNotificationWatch> TLogManager::TImpl::CreateNotificationWatch(
    const TLogManagerConfigPtr& /*config*/,
    const IFileLogWriterPtr& /*writer*/)
{
    // No file-change backend on this platform: the writer's file is not watched.
    return nullptr;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
