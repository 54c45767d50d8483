/*
 * Builds the texts of the codec exceptions by streaming into the exception object itself, so each
 * constructor leaves a finished message.
 */
#include "common.h"

using namespace NBlockCodecs;

TDecompressError::TDecompressError(int code)
{
    *this << "cannot decompress (errcode " << code << ")";
}

TDecompressError::TDecompressError(size_t expected, size_t got)
{
    *this << "broken input (expected len: " << expected << ", got: " << got << ")";
}

TCompressError::TCompressError(int code)
{
    *this << "cannot compress (errcode " << code << ")";
}
