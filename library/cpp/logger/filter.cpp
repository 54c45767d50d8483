/*
 * Compares each record's priority with a fixed level before forwarding it; ReopenLog is forwarded
 * whatever the level.
 */
#include "filter.h"

TFilteredLogBackend::TFilteredLogBackend(THolder<TLogBackend>&& backend, ELogPriority level) noexcept
    : Backend_(std::move(backend))
    , Level_(level)
{
}

void TFilteredLogBackend::WriteData(const TLogRecord& rec)
{
    // Larger means less severe: level 6 drops priority 7.
    if (rec.Priority > Level_) {
        return;
    }
    Backend_->WriteData(rec);
}

void TFilteredLogBackend::ReopenLog()
{
    Backend_->ReopenLog();
}

ELogPriority TFilteredLogBackend::FiltrationLevel() const
{
    return Level_;
}
