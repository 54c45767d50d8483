/*
 * Both overrides are empty: records are dropped unread and nothing needs reopening.
 */
#include "null.h"

void TNullLogBackend::WriteData(const TLogRecord&)
{
}

void TNullLogBackend::ReopenLog()
{
}
