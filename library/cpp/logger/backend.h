#pragma once

// TLogBackend: where a TLog's records go. A backend is neither copied nor moved; it is
// owned by THolder or by the object that wraps it. Whether concurrent WriteData calls
// are serialised is each backend's own affair (see the concrete classes).
//
//   THolder<TLogBackend> b = MakeHolder<TFileLogBackend>("app.log");
//   b->WriteData(TLogRecord(TLOG_INFO, text.data(), text.size()));

#include "record.h"

#include <cstddef>

class TLogBackend
{
public:
    TLogBackend() noexcept = default;
    TLogBackend(const TLogBackend&) = delete;
    TLogBackend& operator=(const TLogBackend&) = delete;
    virtual ~TLogBackend() = default;

    virtual void WriteData(const TLogRecord& rec) = 0;
    // Opens the target again: file backends reopen their path, wrappers forward.
    virtual void ReopenLog() = 0;
    // Default: ReopenLog().
    virtual void ReopenLogNoFlush();
    // The least severe priority the backend writes; default TLOG_RESOURCES.
    virtual ELogPriority FiltrationLevel() const;
    // Records waiting in a queue; throws kexception "Not implemented." unless the
    // backend keeps a queue.
    virtual size_t QueueSize() const;
};
