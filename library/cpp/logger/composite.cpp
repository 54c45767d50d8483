/*
 * Fans writes and reopens out over an owned list of backends, one after another in the calling
 * thread.
 */
#include "composite.h"

void TCompositeLogBackend::WriteData(const TLogRecord& rec)
{
    for (auto& backend : Backends_) {
        backend->WriteData(rec);
    }
}

void TCompositeLogBackend::ReopenLog()
{
    for (auto& backend : Backends_) {
        backend->ReopenLog();
    }
}

void TCompositeLogBackend::AddLogBackend(THolder<TLogBackend>&& backend)
{
    Backends_.emplace_back(std::move(backend));
}
