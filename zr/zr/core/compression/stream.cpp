/*
 * Moves bytes for the codecs. TVectorRefsSource keeps a cursor, Index_ and Position_, that rests
 * on an unread byte or at the end, so callers alternate Peek and Skip without meeting an empty
 * piece. Read builds exact reads on that pair, and the two size functions let a decoder bound a
 * declared length before allocating.
 */
#include "stream.h"

#include <zr/zr/core/misc/error.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

TVectorRefsSource::TVectorRefsSource(const std::vector<TSharedRef>& refs)
    : Refs_(refs)
    , Available_(0)
{
    for (const auto& ref : Refs_) {
        Available_ += ref.Size();
    }
    // The first ranges may be empty, and Peek relies on the cursor having passed them.
    SkipCompletedRefs();
}

size_t TVectorRefsSource::Available() const
{
    return Available_;
}

const char* TVectorRefsSource::Peek(size_t* len)
{
    if (Index_ == Refs_.size()) {
        *len = 0;
        return nullptr;
    }
    const auto& ref = Refs_[Index_];
    *len = ref.Size() - Position_;
    return ref.Begin() + Position_;
}

void TVectorRefsSource::Skip(size_t n)
{
    while (n > 0 && Index_ < Refs_.size()) {
        size_t take = std::min(n, Refs_[Index_].Size() - Position_);
        Position_ += take;
        SkipCompletedRefs();
        n -= take;
        // Falls by what was really passed, not by n, so a skip beyond the end cannot wrap it.
        Available_ -= take;
    }
}

void TVectorRefsSource::SkipCompletedRefs()
{
    // A loop, since several empty ranges may follow one another.
    while (Index_ < Refs_.size() && Position_ == Refs_[Index_].Size()) {
        ++Index_;
        Position_ = 0;
    }
}

////////////////////////////////////////////////////////////////////////////////

TDynamicByteArraySink::TDynamicByteArraySink(TBlob* output)
    : Output_(output)
{ }

void TDynamicByteArraySink::Append(const char* data, size_t size)
{
    Output_->Append(data, size);
}

////////////////////////////////////////////////////////////////////////////////

void Read(snappy::Source* source, char* buffer, size_t length)
{
    if (source->Available() < length) {
        THROW_ERROR_EXCEPTION("Compressed data is truncated")
            << TErrorAttribute("expected_size", static_cast<uint64_t>(length))
            << TErrorAttribute("available_size", static_cast<uint64_t>(source->Available()));
    }
    size_t copied = 0;
    // A zero length still makes one pass, with take at 0; the test on it keeps memcpy from a
    // possibly null piece.
    do {
        size_t pieceLength;
        const char* piece = source->Peek(&pieceLength);
        size_t take = std::min(pieceLength, length - copied);
        if (take > 0) {
            ::memcpy(buffer + copied, piece, take);
        }
        source->Skip(take);
        copied += take;
    } while (copied < length);
}

////////////////////////////////////////////////////////////////////////////////

void CheckDeclaredSize(const char* what, uint64_t declaredSize, uint64_t limit)
{
    if (declaredSize > limit) {
        THROW_ERROR_EXCEPTION(TString(what))
            << TErrorAttribute("size", declaredSize)
            << TErrorAttribute("limit", limit);
    }
}

uint64_t GetExpansionLimit(uint64_t inputSize, uint64_t maxRatio, uint64_t slack)
{
    constexpr auto Max = std::numeric_limits<uint64_t>::max();
    // Divides instead of multiplying, because the product could wrap to a small limit. With slack
    // 64 and ratio 255, half the 64-bit range already saturates.
    if (maxRatio != 0 && inputSize > (Max - slack) / maxRatio) {
        return Max;
    }
    return inputSize * maxRatio + slack;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression
