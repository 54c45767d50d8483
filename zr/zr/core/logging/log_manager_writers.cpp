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

    if (event.Category == SystemCategory_) {
        return SystemWriters_;
    }

    TLogWriterCacheKey key{event.Category->Name, event.Level, event.Family};
    if (auto it = CachedWriters_.find(key); it != CachedWriters_.end()) {
        return it->second;
    }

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
    FlushedEvents_.store(WrittenEvents_.load());
}

void TLogManager::TImpl::ReloadWriters()
{
    ++Version_;
    for (const auto& [name, writer] : Writers_) {
        writer->Reload();
    }
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
