/*
 * Forwards record bytes to a borrowed stream; ReopenLog is empty because there is no file.
 */
#include "stream.h"

#include <util/stream/output.h>

TStreamLogBackend::TStreamLogBackend(IOutputStream* stream) noexcept
    : Stream_(stream)
{
}

void TStreamLogBackend::WriteData(const TLogRecord& rec)
{
    Stream_->Write(rec.Data, rec.Length);
}

void TStreamLogBackend::ReopenLog()
{
}
