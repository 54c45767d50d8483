/*
 * Converts ELogPriority to and from text by handing three constant tables to the enum runtime.
 * Printing, TryFromString and FromString are thin specialisations that share the one description
 * returned by Data(). A new priority has to go into all three tables, each at the place its own
 * order demands.
 */
#include "priority.h"

#include <tools/enum_parser/enum_serialization_runtime/enum_runtime.h>
#include <util/stream/output.h>

namespace {
using TDescription = NEnumSerializationRuntime::TEnumDescription<ELogPriority>;
using TPair = NEnumSerializationRuntime::TEnumStringPair<int>;

// By value.
constexpr TPair Names[] = {
    {TLOG_EMERG, "EMERG"},
    {TLOG_ALERT, "ALERT"},
    {TLOG_CRIT, "CRITICAL_INFO"},
    {TLOG_ERR, "ERROR"},
    {TLOG_WARNING, "WARNING"},
    {TLOG_NOTICE, "NOTICE"},
    {TLOG_INFO, "INFO"},
    {TLOG_DEBUG, "DEBUG"},
    {TLOG_RESOURCES, "RESOURCES"},
};

// By text, byte-wise.
constexpr TPair Values[] = {
    {TLOG_ALERT, "ALERT"},
    {TLOG_CRIT, "CRITICAL_INFO"},
    {TLOG_DEBUG, "DEBUG"},
    {TLOG_EMERG, "EMERG"},
    {TLOG_ERR, "ERROR"},
    {TLOG_INFO, "INFO"},
    {TLOG_NOTICE, "NOTICE"},
    {TLOG_RESOURCES, "RESOURCES"},
    {TLOG_WARNING, "WARNING"},
};

// Same order as Names: the entry at index 3 is the identifier of the value 3.
constexpr TStringBuf CppNames[] = {
    "TLOG_EMERG",
    "TLOG_ALERT",
    "TLOG_CRIT",
    "TLOG_ERR",
    "TLOG_WARNING",
    "TLOG_NOTICE",
    "TLOG_INFO",
    "TLOG_DEBUG",
    "TLOG_RESOURCES",
};

const TDescription::TInitializationData& Data()
{
    // Built on the first call, so conversions also work during the static initialisation of other
    // files. The array references only view the constexpr tables above, which live as long as the
    // program.
    static const TDescription::TInitializationData data{
        TArrayRef<const TPair>(Names),
        TArrayRef<const TPair>(Values),
        TArrayRef<const TStringBuf>(CppNames),
        TStringBuf(),
        TStringBuf("ELogPriority"),
    };
    return data;
}
}

template <>
void Out<ELogPriority>(IOutputStream& out, ELogPriority value)
{
    TDescription::OutDirect(&out, value, Data());
}

template <>
bool TryFromString<ELogPriority>(const char* data, size_t len, ELogPriority& result)
{
    // The sorted lookup depends on the byte-wise order of Values; an entry out of place there
    // could make a valid text fail to parse.
    return TDescription::TryFromStringSorted(TStringBuf(data, len), result, Data());
}

template <>
ELogPriority FromString<ELogPriority>(const char* data, size_t len)
{
    return TDescription::FromStringSorted(TStringBuf(data, len), Data());
}
