#pragma once

// TCompositeLogBackend: hands each record (and each reopen) to its backends in the
// order they were added. An exception from one backend ends the round: the backends
// after it receive nothing. Takes no lock of its own.

#include "backend.h"

#include <util/generic/ptr.h>
#include <util/generic/vector.h>

class TCompositeLogBackend : public TLogBackend
{
public:
    void WriteData(const TLogRecord& rec) override;
    void ReopenLog() override;
    virtual void AddLogBackend(THolder<TLogBackend>&& backend);

private:
    TVector<THolder<TLogBackend>> Backends_;
};
