/*
 * Sends records to the system log through openlog, syslog and closelog. These work on state that
 * belongs to the whole process, so the identity and facility of the latest openlog apply to every
 * syslog call in it.
 */
#include "system.h"

#include <util/generic/kexception.h>

#include <algorithm>

#include <syslog.h>

namespace {
// Indexed by EFacility, so the order must follow that enum from TSYSLOG_LOCAL0 on.
constexpr int Facilities[] = {
    LOG_LOCAL0,
    LOG_LOCAL1,
    LOG_LOCAL2,
    LOG_LOCAL3,
    LOG_LOCAL4,
    LOG_LOCAL5,
    LOG_LOCAL6,
    LOG_LOCAL7,
};
}

TSysLogBackend::TSysLogBackend(const char* ident, EFacility facility, int flags)
    : Ident_(ident)
    , Facility_(facility)
    , Flags_(flags)
{
    // The facility comes from configuration as a plain integer: refuse it here, so that
    // the creators fall back to standard error instead of indexing past the table.
    if (facility < TSYSLOG_LOCAL0 || facility > TSYSLOG_LOCAL7) {
        kthrow kexception() << "system log facility " << static_cast<int>(facility)
                            << " is outside " << static_cast<int>(TSYSLOG_LOCAL0) << ".."
                            << static_cast<int>(TSYSLOG_LOCAL7);
    }
    // Takes the member and not the argument, because openlog may keep the pointer instead of
    // copying the text.
    openlog(Ident_.c_str(), OpenLogOptions(flags), Facilities[facility]);
}

TSysLogBackend::~TSysLogBackend()
{
    closelog();
}

int TSysLogBackend::OpenLogOptions(int flags) noexcept
{
    // LOG_NDELAY connects now instead of at the first record.
    int options = LOG_PID | LOG_NDELAY;
    if (flags & LogPerror) {
        options |= LOG_PERROR;
    }
    if (flags & LogCons) {
        options |= LOG_CONS;
    }
    return options;
}

int TSysLogBackend::ELogPriority2SyslogPriority(ELogPriority priority) noexcept
{
    // Syslog severities end at LOG_DEBUG, 7. TLOG_RESOURCES, 8, is lowered to 7, since its bit
    // would otherwise be read as part of the facility.
    return std::min<int>(priority, LOG_DEBUG);
}

void TSysLogBackend::WriteData(const TLogRecord& rec)
{
    // The precision bounds text that has no terminator, and the fixed format keeps percent signs
    // in a record from being interpreted. Output stops at a zero byte.
    syslog(ELogPriority2SyslogPriority(rec.Priority), "%.*s", static_cast<int>(rec.Length), rec.Data);
}

void TSysLogBackend::ReopenLog()
{
}

TString TSysLogBackend::GetIdent() const
{
    return Ident_;
}

TSysLogBackend::EFacility TSysLogBackend::GetFacility() const
{
    return Facility_;
}

int TSysLogBackend::GetFlags() const
{
    return Flags_;
}
