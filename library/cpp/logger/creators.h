#pragma once

// A backend from a name: the empty name is the null backend; a registered name
// ("console", "cerr", "cout", "null", "/dev/null", "file", ...) that backend with its
// defaults; any other name a file at that path. `threaded` puts the backend behind a
// background thread; a priority other than TLOG_RESOURCES filters it at that level.
// Never throws: a backend that cannot be made is replaced by standard error after a
// warning there.
//
//   THolder<TLogBackend> b = CreateLogBackend("app.log", TLOG_INFO, true);

#include "backend.h"

#include <util/generic/ptr.h>
#include <util/generic/string.h>

THolder<TLogBackend> CreateLogBackend(const TString& name, ELogPriority priority = LOG_MAX_PRIORITY,
    bool threaded = false);
