/*
 * Fallback behaviour for backends that do not override reopening, filtering or queue reporting.
 */
#include "backend.h"

#include <util/generic/kexception.h>

void TLogBackend::ReopenLogNoFlush()
{
    ReopenLog();
}

ELogPriority TLogBackend::FiltrationLevel() const
{
    return LOG_MAX_PRIORITY;
}

size_t TLogBackend::QueueSize() const
{
    kthrow kexception() << "Not implemented.";
}
