/*
 * Holds the out-of-line parts of the binary KSON token writers: the string length check, the
 * constructors and the flush that returns unused output space.
 */
#include "token_writer.h"

#include <zr/zr/core/misc/error.h>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

void ThrowIfBinaryKsonStringTooLong(size_t length)
{
    // A length of exactly 2147483647 passes. WriteBinaryString relies on this check before it
    // narrows the length to int32_t.
    if (length > static_cast<size_t>(MaxBinaryKsonStringLength)) {
        THROW_ERROR_EXCEPTION(
            "String of %v bytes is too long for binary KSON; at most %v bytes are allowed",
            length,
            MaxBinaryKsonStringLength);
    }
}

////////////////////////////////////////////////////////////////////////////////

TUncheckedKsonTokenWriter::TUncheckedKsonTokenWriter(
    IZeroCopyOutput* output,
    EKsonType /*type*/,
    int /*nestingLevelLimit*/)
    : StreamWriter_(output)
{ }

void TUncheckedKsonTokenWriter::Flush()
{
    // A block filled to its last byte has nothing to give back.
    if (StreamWriter_.RemainingBytes() > 0) {
        StreamWriter_.UndoRemaining();
    }
}

////////////////////////////////////////////////////////////////////////////////

TCheckedKsonTokenWriter::TCheckedKsonTokenWriter(
    IZeroCopyOutput* output,
    EKsonType type,
    int nestingLevelLimit)
    : Checker_(type, nestingLevelLimit)
    , Writer_(output, type)
{ }

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
