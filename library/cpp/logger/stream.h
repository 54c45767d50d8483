#pragma once

// TStreamLogBackend: writes the bytes of each record to an output stream, nothing
// added and no flush. The stream must outlive the backend; concurrent writes are the
// stream's affair.

#include "backend.h"

class IOutputStream;

class TStreamLogBackend : public TLogBackend
{
public:
    explicit TStreamLogBackend(IOutputStream* stream) noexcept;

    void WriteData(const TLogRecord& rec) override;
    void ReopenLog() override;

private:
    IOutputStream* Stream_;
};
