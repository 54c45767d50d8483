#pragma once

// TFilteredLogBackend: passes on only the records whose priority is at or above a
// severity (numerically at most `level`, compared as signed 32-bit integers, so a level
// of -1 drops everything and 9 passes everything). Owns the wrapped backend.

#include "backend.h"

#include <util/generic/ptr.h>

class TFilteredLogBackend : public TLogBackend
{
public:
    TFilteredLogBackend(THolder<TLogBackend>&& backend, ELogPriority level) noexcept;

    void WriteData(const TLogRecord& rec) override;
    void ReopenLog() override;
    ELogPriority FiltrationLevel() const override;

private:
    THolder<TLogBackend> Backend_;
    ELogPriority Level_;
};
