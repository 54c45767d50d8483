/*
 * Counts bytes after the slave has taken them, so a write that throws adds nothing.
 */
#include "counting.h"

TCountingOutput::~TCountingOutput() = default;

void TCountingOutput::DoWrite(const void* buf, size_t len)
{
    Slave_->Write(buf, len);
    Count_ += len;
}
