#pragma once

// TNullLogBackend: swallows every record. A TLog over it (and nothing else) is a null
// log (TLog::IsNullLog).

#include "backend.h"

class TNullLogBackend : public TLogBackend
{
public:
    void WriteData(const TLogRecord& rec) override;
    void ReopenLog() override;
};
