/*
 * Passes the name and priority on to TLog, which makes the backend.
 */
#include "global.h"

TGlobalLog::TGlobalLog(const TString& name, ELogPriority priority)
    : TLog(name, priority)
{
}
