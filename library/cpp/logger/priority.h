#pragma once

// ELogPriority: the severity of a log record. A smaller number is more severe; the
// value is a signed 32-bit integer and is compared as one (a "LogLevel" read as a
// number may lie outside 0..8).
//
//   out << TLOG_CRIT;                              // "CRITICAL_INFO"
//   TryFromString<ELogPriority>("WARNING", p);     // true, p == TLOG_WARNING
//   TryFromString<ELogPriority>("warning", p);     // false, p untouched
//
// Printing a value outside 0..8 throws kexception "Undefined value N in ELogPriority. ".
// Stateless and thread-safe.

#include <util/string/cast.h>

#include <cstddef>

enum ELogPriority : int
{
    TLOG_EMERG = 0,
    TLOG_ALERT = 1,
    TLOG_CRIT = 2,
    TLOG_ERR = 3,
    TLOG_WARNING = 4,
    TLOG_NOTICE = 5,
    TLOG_INFO = 6,
    TLOG_DEBUG = 7,
    TLOG_RESOURCES = 8,
};

// The least severe priority; as a filtration level it lets every record pass.
constexpr ELogPriority LOG_MAX_PRIORITY = TLOG_RESOURCES;

template <>
bool TryFromString<ELogPriority>(const char* data, size_t len, ELogPriority& result);

// Throws kexception "Key '...' not found in enum ELogPriority. ..." for an unknown text.
template <>
ELogPriority FromString<ELogPriority>(const char* data, size_t len);
