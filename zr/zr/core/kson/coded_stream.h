#pragma once

// TCodedStream: varint reading over a character stream, with a fast path for varints that
// lie whole in the current block. Used by one thread at a time, as its stream is.

#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/kson_string/varint.h>

#include <util/system/compiler.h>

#include <cstdint>

namespace NZR::NKson::NDetail {

////////////////////////////////////////////////////////////////////////////////

//! Varint reading over a character stream.
template <class TBaseStream>
class TCodedStream
    : public TBaseStream
{
public:
    explicit TCodedStream(const TBaseStream& baseStream)
        : TBaseStream(baseStream)
    { }

    const char* BeginByte() const
    {
        return TBaseStream::Current();
    }

    const char* EndByte() const
    {
        return TBaseStream::End();
    }

    uint32_t ReadVarint32()
    {
        if (BeginByte() < EndByte() && static_cast<uint8_t>(*BeginByte()) < 0x80) {
            uint32_t value = static_cast<uint8_t>(*BeginByte());
            TBaseStream::Advance(1);
            return value;
        }
        return ReadVarint32Fallback();
    }

    K_FORCE_INLINE uint64_t ReadVarint64()
    {
        if (IsVarintInBlock()) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(BeginByte());
            // Each byte is added whole and its continuation bit taken away again when it
            // is set; unrolled, a short varint costs a few instructions per byte.
            uint64_t result = 0;
#pragma GCC unroll 10
            for (int index = 0; index < MaxVarUint64Size; ++index) {
                const uint64_t byte = bytes[index];
                result += byte << (7 * index);
                if (byte < 0x80) {
                    TBaseStream::Advance(index + 1);
                    return result;
                }
                result -= uint64_t(0x80) << (7 * index);
            }
            ThrowCannotParseVarint();
        }
        return ReadVarint64Slow();
    }

    uint32_t ReadVarint32Fallback()
    {
        if (IsVarintInBlock()) {
            return ReadVarint32FromArray();
        }
        return ReadVarint32Slow();
    }

    uint32_t ReadVarint32FromArray()
    {
        const auto* begin = reinterpret_cast<const uint8_t*>(BeginByte());
        const auto* current = begin;
        uint32_t result = 0;
        for (int index = 0; index < 4; ++index) {
            uint8_t byte = *current++;
            result |= static_cast<uint32_t>(byte & 0x7f) << (7 * index);
            if (byte < 0x80) {
                TBaseStream::Advance(current - begin);
                return result;
            }
        }
        uint8_t fifth = *current++;
        result |= static_cast<uint32_t>(fifth) << 28;
        if (fifth >= 0x80) {
            int index = 0;
            for (; index < MaxVarUint64Size - 5; ++index) {
                if (*current++ < 0x80) {
                    break;
                }
            }
            if (index == MaxVarUint64Size - 5) {
                ThrowCannotParseVarint();
            }
        }
        TBaseStream::Advance(current - begin);
        return result;
    }

    uint32_t ReadVarint32Slow()
    {
        return static_cast<uint32_t>(ReadVarint64());
    }

    uint64_t ReadVarint64Slow()
    {
        uint64_t result = 0;
        for (int index = 0; index < MaxVarUint64Size; ++index) {
            while (BeginByte() == EndByte()) {
                TBaseStream::Refresh();
            }
            auto byte = static_cast<uint8_t>(*BeginByte());
            TBaseStream::Advance(1);
            result |= static_cast<uint64_t>(byte & 0x7f) << (7 * index);
            if (byte < 0x80) {
                return result;
            }
        }
        ThrowCannotParseVarint();
    }

    [[noreturn]] void ThrowCannotParseVarint() const
    {
        throw TErrorException() <<= (TError("Error parsing varint value") << *this);
    }

private:
    // The whole varint is known to lie in the current block: either ten bytes are left,
    // or the block ends with a byte that ends a varint.
    bool IsVarintInBlock() const
    {
        size_t left = EndByte() - BeginByte();
        return left >= static_cast<size_t>(MaxVarUint64Size) ||
            (left > 0 && static_cast<uint8_t>(EndByte()[-1]) < 0x80);
    }
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson::NDetail
