/*
 * Manages one heap block with a capacity and a used length. Appending beyond the capacity goes
 * through Reserve to DoReserve, which picks the new capacity, and Realloc, which replaces the
 * block. Copies duplicate the bytes; moves hand over the block and leave the source empty.
 */
#include "buffer.h"

#include <util/generic/bitops.h>
#include <util/memory/alloc.h>
#include <util/system/kassert.h>

#include <cstring>
#include <utility>

TBuffer::TBuffer(size_t len)
    : Data_(nullptr)
    , Len_(0)
    , Pos_(0)
{
    Reserve(len);
}

TBuffer::TBuffer(const char* data, size_t len)
    : Data_(nullptr)
    , Len_(0)
    , Pos_(0)
{
    Append(data, len);
}

TBuffer::TBuffer(const TBuffer& b)
    : Data_(nullptr)
    , Len_(0)
    , Pos_(0)
{
    *this = b;
}

TBuffer::TBuffer(TBuffer&& b) noexcept
    : Data_(nullptr)
    , Len_(0)
    , Pos_(0)
{
    Swap(b);
}

TBuffer& TBuffer::operator=(const TBuffer& b)
{
    if (this != &b) {
        Assign(b.Data(), b.Size());
    }
    return *this;
}

TBuffer& TBuffer::operator=(TBuffer&& b) noexcept
{
    // Without this check a self-move would free the block and then keep its address.
    if (this != &b) {
        k_deallocate(Data_);
        Data_ = std::exchange(b.Data_, nullptr);
        Len_ = std::exchange(b.Len_, 0);
        Pos_ = std::exchange(b.Pos_, 0);
    }
    return *this;
}

TBuffer::~TBuffer()
{
    k_deallocate(Data_);
}

void TBuffer::Swap(TBuffer& b) noexcept
{
    std::swap(Data_, b.Data_);
    std::swap(Len_, b.Len_);
    std::swap(Pos_, b.Pos_);
}

void TBuffer::Append(const char* data, size_t len)
{
    // data must not point into this buffer when it has to grow: Reserve may move the block before
    // the copy.
    if (len > Avail()) {
        Reserve(Pos_ + len);
    }
    K_ASSERT(len <= Avail());
    if (len) {
        memcpy(Data_ + Pos_, data, len);
    }
    Pos_ += len;
    K_ASSERT(Pos_ <= Len_);
}

void TBuffer::Append(char c)
{
    if (Len_ == Pos_) {
        Reserve(Len_ + 1);
    }
    Data_[Pos_++] = c;
}

void TBuffer::Chop(size_t pos, size_t count)
{
    const size_t end = pos + count;
    K_ASSERT(end <= Pos_);
    if (count == 0) {
        return;
    }
    if (count == Pos_) {
        Pos_ = 0;
    } else {
        // The ranges may overlap, hence memmove. Chop(1, 2) on 4 bytes moves the byte at 3 to 1
        // and leaves size 2.
        memmove(Data_ + pos, Data_ + end, Pos_ - end);
        Pos_ -= count;
    }
}

void TBuffer::Reset() noexcept
{
    TBuffer().Swap(*this);
}

void TBuffer::DoReserve(size_t realLen)
{
    K_ASSERT(realLen > Len_);
    const size_t clp = FastClp2(realLen);
    // Above 2^63 the rounding wraps to 0, and the exact length is used instead.
    Realloc(clp > realLen ? clp : realLen);
}

void TBuffer::Realloc(size_t len)
{
    K_ASSERT(Pos_ <= len);
    // The fields change only after the call returns, so an exception from it leaves the old block
    // and capacity in place.
    Data_ = static_cast<char*>(k_reallocate(Data_, len));
    Len_ = len;
}

bool operator==(const TBuffer& a, const TBuffer& b) noexcept
{
    return a.Size() == b.Size() && (a.Size() == 0 || memcmp(a.Data(), b.Data(), a.Size()) == 0);
}
