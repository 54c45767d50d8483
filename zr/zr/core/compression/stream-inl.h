/*
 * Copies a value's raw bytes over storage the blob already has; the blob never grows here, so
 * callers size it first.
 */
#ifndef ZR_CORE_COMPRESSION_STREAM_INL_H_
#error "Direct inclusion of this file is not allowed, include stream.h"
#endif

#include <library/cpp/zr/misc/assert.h>

#include <cstring>

namespace NZR::NCompression {

template <class T>
    requires std::is_trivially_copyable_v<T>
void WritePod(TBlob* output, size_t offset, const T& value)
{
    ZR_ASSERT(offset + sizeof(T) <= output->Capacity());
    ::memcpy(output->Begin() + offset, &value, sizeof(T));
}

} // namespace NZR::NCompression
