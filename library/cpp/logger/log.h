#pragma once

// TLog: a handle to one backend, shared by all its copies. Write hands the record to
// the backend in the calling thread; the log compares priorities with nothing (the
// filtered backend or the caller does that).
//
//   TLog log("app.log", TLOG_INFO);                  // a file, records above INFO dropped
//   if (!log.IsNullLog() && TLOG_DEBUG <= log.FiltrationLevel()) {
//       log.Write(TLOG_DEBUG, Sprintf("x=%d\n", x));
//   }
//
// No lock of its own: any number of threads may write to one log or to its copies at
// once; the backend's locking decides what is serialised. Exceptions of the backend
// reach the writer.

#include "backend.h"

#include <util/generic/ptr.h>
#include <util/generic/strbuf.h>

class TLog
{
public:
    TLog();
    explicit TLog(THolder<TLogBackend> backend);
    // The backend that CreateLogBackend(name, priority, false) makes (creators.h).
    TLog(const TString& name, ELogPriority priority);
    TLog(const TLog& other);
    TLog(TLog&& other) noexcept;
    TLog& operator=(const TLog& other);
    TLog& operator=(TLog&& other) noexcept;
    ~TLog();

    // The backend's level. Only for a log with a backend: ask IsNullLog() first.
    ELogPriority FiltrationLevel() const;
    // True without backend and over a TNullLogBackend (or a class derived from it);
    // a filter or a thread around a null backend is not a null log.
    bool IsNullLog() const noexcept;

    void Write(ELogPriority priority, const char* data, size_t length, TLogRecord::TMetadata metadata = {}) const;
    void Write(ELogPriority priority, TStringBuf text, TLogRecord::TMetadata metadata = {}) const;

    class TImpl;

private:
    TIntrusivePtr<TImpl> Impl_;
};
