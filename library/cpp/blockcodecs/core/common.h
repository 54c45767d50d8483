#pragma once

// The error types of the block codecs and TAddLengthCodec, the framing that turns a raw
// compressor into a full ICodec by writing the decoded length in front:
//
//   offset 0   8 bytes  decoded length, unsigned, little-endian (unaligned)
//   offset 8   rest     the raw codec's output for the decoded bytes
//
// A raw codec T derives from TAddLengthCodec<T> and supplies
//   static size_t DoMaxCompressedLength(size_t n);                   bound of the raw output
//   size_t DoCompress(const TData& in, void* out) const;             raw encoding, its length
//   void DoDecompress(const TData& in, void* out, size_t len) const; exactly len bytes or throw
//   TStringBuf Name() const noexcept;
// Stateless: safe from any number of threads when T is.

#include "codecs.h"

#include <util/generic/kexception.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace NBlockCodecs {
class TCodecError : public kexception
{
};

// Corrupt input.
class TDataError : public TCodecError
{
};

class TDecompressError : public TDataError
{
public:
    explicit TDecompressError(int code);
    TDecompressError(size_t expected, size_t got);
};

class TCompressError : public TDataError
{
public:
    explicit TCompressError(int code);
};

// An unregistered codec name.
class TNotFound : public TCodecError
{
};

static_assert(std::endian::native == std::endian::little, "the length field is stored in host order");

template <class T>
class TAddLengthCodec : public ICodec
{
public:
    static constexpr size_t HeaderSize = sizeof(uint64_t);

    size_t DecompressedLength(const TData& in) const override
    {
        Check(in);
        return ReadLength(in);
    }

    size_t MaxCompressedLength(const TData& in) const override
    {
        return T::DoMaxCompressedLength(in.size()) + HeaderSize;
    }

    // A block shorter than the length field is corrupt; checked before the field is
    // read by DecompressedLength and Decompress.
    static void Check(const TData& in)
    {
        if (in.size() < HeaderSize) {
            kthrow TDataError() << "too small input";
        }
    }

    size_t Compress(const TData& in, void* out) const override
    {
        const uint64_t len = in.size();
        memcpy(out, &len, HeaderSize);
        // Raw codecs never see a null pointer, even for an empty block.
        const TData data = in.empty() ? TData("", 0) : in;
        return Base()->DoCompress(data, static_cast<char*>(out) + HeaderSize) + HeaderSize;
    }

    size_t Decompress(const TData& in, void* out) const override
    {
        Check(in);
        const size_t len = ReadLength(in);
        if (!len) {
            // The bytes after an empty block's length field are never read.
            return 0;
        }
        Base()->DoDecompress(TData(in.data() + HeaderSize, in.size() - HeaderSize), out, len);
        return len;
    }

private:
    static size_t ReadLength(const TData& in) noexcept
    {
        uint64_t len;
        memcpy(&len, in.data(), HeaderSize);
        return len;
    }

    const T* Base() const noexcept
    {
        return static_cast<const T*>(this);
    }
};
}
