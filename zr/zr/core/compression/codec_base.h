#pragma once

// TCodecBase<TCodec> turns a codec's two stream operations, DoCompress and DoDecompress
// (source in, empty tagged blob out), into the four range operations of ICodec: the
// input is read in place through a byte source, the output blob is trimmed when its
// slack is large and handed out without a copy. Stateless; thread-safe.

#include "codec.h"
#include "stream.h"

#include <library/cpp/zr/memory/ref_tracked.h>

#include <snappy-sinksource.h>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

// Memory tags of codec outputs.
template <class TCodec>
struct TCompressedBlockTag
{ };

template <class TCodec>
struct TDecompressedBlockTag
{ };

namespace NDetail {

// Replaces the blob by an exact copy when its capacity is at least 16 KiB and at least
// 5% above its size.
void TrimBlob(TBlob* blob);

TSharedRef FinalizeBlob(TBlob* blob);

} // namespace NDetail

template <class TCodec>
class TCodecBase
    : public ICodec
{
public:
    TSharedRef Compress(const TSharedRef& block) override
    {
        return Run(&TCodec::DoCompress, GetRefCountedTypeCookie<TCompressedBlockTag<TCodec>>(), block);
    }

    TSharedRef Compress(const std::vector<TSharedRef>& blocks) override
    {
        return Run(&TCodec::DoCompress, GetRefCountedTypeCookie<TCompressedBlockTag<TCodec>>(), blocks);
    }

    TSharedRef Decompress(const TSharedRef& block) override
    {
        return Run(&TCodec::DoDecompress, GetRefCountedTypeCookie<TDecompressedBlockTag<TCodec>>(), block);
    }

    TSharedRef Decompress(const std::vector<TSharedRef>& blocks) override
    {
        return Run(&TCodec::DoDecompress, GetRefCountedTypeCookie<TDecompressedBlockTag<TCodec>>(), blocks);
    }

private:
    using TOperation = void (TCodec::*)(snappy::Source* source, TBlob* output);

    TSharedRef Run(TOperation operation, TRefCountedTypeCookie cookie, const TSharedRef& block)
    {
        snappy::ByteArraySource source(block.Begin(), block.Size());
        return Run(operation, cookie, &source);
    }

    TSharedRef Run(TOperation operation, TRefCountedTypeCookie cookie, const std::vector<TSharedRef>& blocks)
    {
        if (blocks.size() == 1) {
            return Run(operation, cookie, blocks.front());
        }
        TVectorRefsSource source(blocks);
        return Run(operation, cookie, &source);
    }

    TSharedRef Run(TOperation operation, TRefCountedTypeCookie cookie, snappy::Source* source)
    {
        TBlob output(cookie, 0, /*initializeStorage*/ false, /*pageAligned*/ false);
        (static_cast<TCodec*>(this)->*operation)(source, &output);
        return NDetail::FinalizeBlob(&output);
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression
