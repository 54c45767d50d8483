/*
 * Passes write, flush and finish calls on to a buffered file output.
 */
#include "stream_output.h"

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

TFixedBufferFileOutput::TFixedBufferFileOutput(TFile file, size_t bufferSize)
    : FileOutput_(bufferSize, file)
{
    // Makes Finish go on from the buffer to the file output beneath; otherwise it would only empty
    // the buffer and the file would not be synced.
    FileOutput_.SetFinishPropagateMode(true);
}

void TFixedBufferFileOutput::DoWrite(const void* buffer, size_t length)
{
    FileOutput_.Write(buffer, length);
}

void TFixedBufferFileOutput::DoFlush()
{
    FileOutput_.Flush();
}

void TFixedBufferFileOutput::DoFinish()
{
    FileOutput_.Finish();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
