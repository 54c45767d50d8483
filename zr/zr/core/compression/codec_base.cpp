/*
 * Finishes a codec's output: spare capacity is dropped if it is large, then the blob becomes a
 * shared range by a move, so the bytes are copied at most once.
 */
#include "codec_base.h"

namespace NZR::NCompression::NDetail {

void TrimBlob(TBlob* blob)
{
    constexpr size_t MinTrimmedCapacity = 16384;
    if (blob->Capacity() >= MinTrimmedCapacity &&
        static_cast<double>(blob->Capacity()) >= 1.05 * static_cast<double>(blob->Size())) {
        // The copy keeps the tag cookie, so the memory stays under the codec's tag.
        TBlob trimmed(blob->GetTagCookie(), TRef(blob->Begin(), blob->Size()), /*pageAligned*/ false);
        *blob = std::move(trimmed);
    }
}

TSharedRef FinalizeBlob(TBlob* blob)
{
    // Has to come before the move, which gives the blob's storage away.
    TrimBlob(blob);
    return TSharedRef::FromBlob(std::move(*blob));
}

} // namespace NZR::NCompression::NDetail
