/*
 * Sends each write straight to a file that must be open at construction.
 */
#include "file.h"

TUnbufferedFileOutput::TUnbufferedFileOutput(const TFile& file)
    : File_(file)
{
    if (!File_.IsOpen()) {
        kthrow TIoException() << "closed file(" << File_.GetName() << ") passed";
    }
}

TUnbufferedFileOutput::~TUnbufferedFileOutput() = default;

void TUnbufferedFileOutput::DoWrite(const void* buf, size_t len)
{
    File_.Write(buf, len);
}

void TUnbufferedFileOutput::DoFlush()
{
    // The file may have been closed since construction; the flush is then skipped without an
    // error.
    if (File_.IsOpen()) {
        File_.Flush();
    }
}
