#pragma once

// TSysLogBackend: writes each record to the system log, at the record's priority
// (TLOG_RESOURCES as debug). Construction opens the process's connection to the system
// log (openlog) and destruction closes it (closelog); both act on the whole process.
//
//   TSysLogBackend log("myapp", TSysLogBackend::TSYSLOG_LOCAL1, TSysLogBackend::LogPerror);
//
// Takes no lock; syslog may be called from any thread.

#include "backend.h"

#include <util/generic/string.h>

class TSysLogBackend : public TLogBackend
{
public:
    enum EFacility : int
    {
        TSYSLOG_LOCAL0 = 0,
        TSYSLOG_LOCAL1 = 1,
        TSYSLOG_LOCAL2 = 2,
        TSYSLOG_LOCAL3 = 3,
        TSYSLOG_LOCAL4 = 4,
        TSYSLOG_LOCAL5 = 5,
        TSYSLOG_LOCAL6 = 6,
        TSYSLOG_LOCAL7 = 7,
    };

    // Bits of `flags`: each message also goes to standard error; a message that cannot
    // reach the system logger goes to the console. Other bits have no effect.
    enum EFlags
    {
        LogPerror = 1,
        LogCons = 2,
    };

    // Throws kexception for a facility outside TSYSLOG_LOCAL0..TSYSLOG_LOCAL7, before
    // anything is opened.
    TSysLogBackend(const char* ident, EFacility facility, int flags = 0);
    ~TSysLogBackend() override;

    void WriteData(const TLogRecord& rec) override;
    void ReopenLog() override;

    virtual TString GetIdent() const;
    virtual EFacility GetFacility() const;
    virtual int GetFlags() const;

    // The system log's level of a priority: min(priority, 7).
    static int ELogPriority2SyslogPriority(ELogPriority priority) noexcept;
    // The openlog options that `flags` give (always LOG_PID | LOG_NDELAY).
    static int OpenLogOptions(int flags) noexcept;

private:
    TString Ident_;
    EFacility Facility_;
    int Flags_;
};
