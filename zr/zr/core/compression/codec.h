#pragma once

// ICodec: compresses and decompresses byte ranges in one codec's compressed form;
// GetCodec: the process-wide codec object of an id. Codec objects are immutable, never
// destroyed, and serve any number of threads at once.

#include "public.h"

#include <library/cpp/zr/memory/ref.h>

#include <vector>

namespace NZR::NCompression {

////////////////////////////////////////////////////////////////////////////////

struct ICodec
{
    virtual ~ICodec() = default;

    // The compressed form of the block's bytes, in a new range.
    virtual TSharedRef Compress(const TSharedRef& block) = 0;
    // The compressed form of the blocks' concatenation.
    virtual TSharedRef Compress(const std::vector<TSharedRef>& blocks) = 0;

    // Throws when the input is not a compressed form of this codec.
    virtual TSharedRef Decompress(const TSharedRef& block) = 0;
    // The blocks joined are read as one compressed form.
    virtual TSharedRef Decompress(const std::vector<TSharedRef>& blocks) = 0;

    virtual ECodec GetId() const = 0;
};

// Never null, owned by no caller. Throws TErrorException "Unsupported compression codec
// ..." for an id without a codec.
ICodec* GetCodec(ECodec id);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NCompression
