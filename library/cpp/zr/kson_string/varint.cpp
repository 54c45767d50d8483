/*
 * Writes a 64-bit value to a stream as a varint.
 */
#include "varint.h"

#include <util/stream/output.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

int WriteVarUint64(IOutputStream* output, uint64_t value)
{
    int count = 0;
    // Testing after the write gives zero its one byte; 300 goes out as 0xAC, 0x02 and returns 2.
    do {
        auto byte = static_cast<char>(value & 0x7f);
        value >>= 7;
        if (value != 0) {
            byte |= static_cast<char>(0x80);
        }
        output->Write(byte);
        ++count;
    } while (value != 0);
    return count;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
