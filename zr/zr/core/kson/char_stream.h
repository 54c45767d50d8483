/*
 * Input bytes come from a block reader and go out through TCharStream, which derives from that
 * reader, so an ordinary read is a pointer comparison within the current block. When the block
 * runs out, Refresh first adds the consumed range to the position and then asks for the next
 * block, since the range's pointers belong to the old one. TReaderWithContext follows the same
 * order for error texts: it saves the bytes around the checkpoint and the block's tail before
 * moving on. An error's position and context are put together when asked for, from this saved
 * state and the current pointers.
 */
#pragma once

// The input side of the KSON lexers: readers that expose the input as blocks (TStringReader
// here; the block reader of the incremental parser lives with it), the error-context keeper
// TReaderWithContext with its ring buffer, and the character stream TCharStream with its
// position (offset, and optionally line and column). Each object belongs to one parse and
// is used by one thread at a time.

#include <library/cpp/zr/misc/assert.h>
#include <zr/zr/core/misc/error.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

//! The whole input as one block; there is never a next block.
class TStringReader
{
public:
    TStringReader() = default;

    TStringReader(const char* begin, const char* end)
        : Begin_(begin)
        , Current_(begin)
        , End_(end)
    { }

    const char* Begin() const
    {
        return Begin_;
    }

    const char* Current() const
    {
        return Current_;
    }

    const char* End() const
    {
        return End_;
    }

    // TCharStream::Refresh asks for a block only while IsFinished() is false, which is never the
    // case here, so reaching this means a caller skipped that check.
    void RefreshBlock()
    {
        ZR_ABORT();
    }

    // There is no bounds check: the caller must keep bytes within End() - Current().
    void Advance(size_t bytes)
    {
        Current_ += bytes;
    }

    // True even while bytes are left. It says only that no block follows; the input has ended when
    // the block is also empty.
    bool IsFinished() const
    {
        return true;
    }

    void SetBuffer(const char* begin, const char* end)
    {
        Begin_ = begin;
        Current_ = begin;
        End_ = end;
    }

private:
    const char* Begin_ = nullptr;
    const char* Current_ = nullptr;
    const char* End_ = nullptr;
};

namespace NDetail {

////////////////////////////////////////////////////////////////////////////////

//! Keeps the last Capacity elements appended.
template <class T, size_t Capacity>
class TStaticRingQueue
{
    // A zero capacity would make the modulo in Append a division by zero.
    static_assert(Capacity > 0);

public:
    void Append(const T* begin, const T* end)
    {
        // Elements that the same call would overwrite are skipped, so the copy below wraps at most
        // once.
        if (static_cast<size_t>(end - begin) > Capacity) {
            begin = end - Capacity;
        }
        size_t count = end - begin;
        // The part up to the end of the buffer is filled first and the rest goes to its start.
        // With Capacity 10 and EndOffset_ 8, five elements split into 2 and 3, and EndOffset_
        // becomes 3.
        size_t first = std::min(count, Capacity - EndOffset_);
        std::copy(begin, begin + first, Buffer_.begin() + EndOffset_);
        std::copy(begin + first, end, Buffer_.begin());
        EndOffset_ = (EndOffset_ + count) % Capacity;
        Size_ = std::min(Size_ + count, Capacity);
        ZR_ASSERT(EndOffset_ < Capacity);
    }

    size_t Size() const
    {
        return Size_;
    }

    //! Copies the last #copySize elements, oldest first.
    void CopyTailTo(size_t copySize, T* destination) const
    {
        ZR_ASSERT(copySize <= Size_);
        if (copySize <= EndOffset_) {
            std::copy(Buffer_.begin() + EndOffset_ - copySize, Buffer_.begin() + EndOffset_, destination);
        } else {
            // The tail crosses the buffer's end, which happens only once the ring is full. With
            // Capacity 10, EndOffset_ 3 and copySize 5, the two oldest come from slots 8 and 9,
            // then three from slots 0 to 2.
            size_t wrapped = copySize - EndOffset_;
            std::copy(Buffer_.end() - wrapped, Buffer_.end(), destination);
            std::copy(Buffer_.begin(), Buffer_.begin() + EndOffset_, destination + wrapped);
        }
    }

private:
    std::array<T, Capacity> Buffer_{};
    size_t EndOffset_ = 0;
    size_t Size_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

inline constexpr size_t MaxMarginSize = 10;

//! Keeps up to ContextSize bytes of the input around the last checkpoint.
template <class TBlockStream, size_t ContextSize>
class TReaderWithContext
    : public TBlockStream
{
public:
    explicit TReaderWithContext(const TBlockStream& blockStream)
        : TBlockStream(blockStream)
    { }

    void CheckpointContext()
    {
        // Only a pointer into the current block is kept; RefreshBlock turns it into saved bytes
        // before the block goes.
        Checkpoint_ = TBlockStream::Current();
    }

    std::pair<TString, size_t> GetContextFromCheckpoint() const
    {
        // A local buffer leaves the saved context untouched, so asking for the context does not
        // disturb later calls. The second value returned is the checkpoint's index within the
        // text.
        char buffer[ContextSize];
        size_t size = 0;
        size_t position = 0;
        SaveContext(buffer, &size, &position);
        return {TString(buffer, size), position};
    }

    void RefreshBlock()
    {
        // The context must be saved before the block joins PreviousTail_, or the margin before the
        // checkpoint could repeat bytes of this same block. Both steps must precede the base call,
        // after which the old block's pointers may no longer hold.
        SaveContext(SavedContext_, &SavedContextSize_, &SavedContextPosition_);
        PreviousTail_.Append(TBlockStream::Begin(), TBlockStream::End());
        TBlockStream::RefreshBlock();
        // From here on the saved bytes stand for the checkpoint, and SaveContext takes its second
        // branch until a new checkpoint is set.
        Checkpoint_ = nullptr;
    }

    void SaveContext(char* buffer, size_t* contextSize, size_t* contextPosition) const
    {
        const char* begin = TBlockStream::Begin();
        const char* end = TBlockStream::End();
        size_t written = 0;
        if (Checkpoint_) {
            size_t before = std::min(static_cast<size_t>(Checkpoint_ - begin), MaxMarginSize);
            if (before < MaxMarginSize) {
                // A checkpoint near the block's start borrows the missing margin from earlier
                // blocks. At 3 bytes into the block with a full tail, 7 bytes come from
                // PreviousTail_ and 3 from the block, so the position is 10.
                size_t tail = std::min(MaxMarginSize - before, PreviousTail_.Size());
                PreviousTail_.CopyTailTo(tail, buffer);
                written += tail;
            }
            CopyBytes(buffer + written, Checkpoint_ - before, before);
            written += before;
            *contextPosition = written;
            size_t after = std::min(ContextSize - written, static_cast<size_t>(end - Checkpoint_));
            CopyBytes(buffer + written, Checkpoint_, after);
            written += after;
        } else if (SavedContextSize_ > 0) {
            *contextPosition = SavedContextPosition_;
            // RefreshBlock passes SavedContext_ itself as the buffer; the bytes are then already
            // in place and are only extended below.
            if (buffer != SavedContext_) {
                CopyBytes(buffer, SavedContext_, SavedContextSize_);
            }
            written = SavedContextSize_;
            // A context cut short by the end of its block goes on with the head of the current
            // one, so over several small blocks it grows until ContextSize is reached.
            if (written < ContextSize) {
                size_t head = std::min(ContextSize - written, static_cast<size_t>(end - begin));
                CopyBytes(buffer + written, begin, head);
                written += head;
            }
        } else {
            // With no checkpoint so far, the context is the start of the block, at position 0.
            written = std::min(ContextSize, static_cast<size_t>(end - begin));
            CopyBytes(buffer, begin, written);
            *contextPosition = 0;
        }
        *contextSize = written;
    }

private:
    const char* Checkpoint_ = nullptr;

    // The input of an empty document may be a null pointer.
    static void CopyBytes(char* destination, const char* source, size_t size)
    {
        if (size > 0) {
            std::memcpy(destination, source, size);
        }
    }

    // Left uninitialized: only the first SavedContextSize_ bytes are ever read.
    char SavedContext_[ContextSize];
    size_t SavedContextSize_ = 0;
    size_t SavedContextPosition_ = 0;
    TStaticRingQueue<char, MaxMarginSize> PreviousTail_;
};

// With size 0 there is no buffer to keep, and RefreshBlock stays the block reader's own, so
// refreshing costs nothing extra.
template <class TBlockStream>
class TReaderWithContext<TBlockStream, 0>
    : public TBlockStream
{
public:
    explicit TReaderWithContext(const TBlockStream& blockStream)
        : TBlockStream(blockStream)
    { }

    void CheckpointContext()
    { }

    std::pair<TString, size_t> GetContextFromCheckpoint() const
    {
        return {TString("<context is disabled>"), 0};
    }
};

////////////////////////////////////////////////////////////////////////////////

template <bool TrackLinePositions>
class TPositionInfo;

template <>
class TPositionInfo<true>
{
public:
    void OnRangeConsumed(const char* begin, const char* end)
    {
        Offset_ += end - begin;
        for (const char* current = begin; current != end; ++current) {
            ++Column_;
            if (*current == '\n') {
                ++Line_;
                Column_ = 1;
            }
        }
    }

    std::vector<TErrorAttribute> GetErrorAttributes(const char* begin, const char* current) const
    {
        // The members cover only blocks already left. The part read of the current block is added
        // to a copy, so repeated calls do not count it twice.
        auto copy = *this;
        copy.OnRangeConsumed(begin, current);
        return {
            TErrorAttribute("offset", copy.Offset_),
            TErrorAttribute("line", copy.Line_),
            TErrorAttribute("column", copy.Column_),
        };
    }

private:
    int64_t Offset_ = 0;
    int32_t Line_ = 1;
    int32_t Column_ = 1;
};

template <>
class TPositionInfo<false>
{
public:
    void OnRangeConsumed(const char* begin, const char* end)
    {
        Offset_ += end - begin;
    }

    std::vector<TErrorAttribute> GetErrorAttributes(const char* begin, const char* current) const
    {
        return {TErrorAttribute("offset", Offset_ + (current - begin))};
    }

private:
    int64_t Offset_ = 0;
};

////////////////////////////////////////////////////////////////////////////////

//! Byte access across blocks, the end-of-input rule and the position of the read pointer.
template <class TBlockStream, class TPositionBase>
class TCharStream
    : public TBlockStream
{
public:
    explicit TCharStream(const TBlockStream& blockStream)
        : TBlockStream(blockStream)
    { }

    // Speaks of the current block only; more input may follow unless IsFinished() is true.
    bool IsEmpty() const
    {
        return TBlockStream::Current() == TBlockStream::End();
    }

    size_t Length() const
    {
        return TBlockStream::End() - TBlockStream::Current();
    }

    // Position_ is not touched here, because the consumed part of the current block is worked out
    // from Begin() and Current() when needed.
    void Advance(size_t bytes)
    {
        TBlockStream::Advance(bytes);
    }

    template <bool AllowFinish>
    void Refresh()
    {
        // A loop, since a reader may deliver an empty block before the input is finished.
        while (IsEmpty() && !TBlockStream::IsFinished()) {
            Position_.OnRangeConsumed(TBlockStream::Begin(), TBlockStream::Current());
            TBlockStream::RefreshBlock();
        }
        if constexpr (!AllowFinish) {
            // Without AllowFinish, a normal return guarantees at least one readable byte.
            if (IsEmpty() && TBlockStream::IsFinished()) {
                ThrowPrematureEnd();
            }
        }
    }

    void Refresh()
    {
        Refresh<false>();
    }

    template <bool AllowFinish>
    char GetChar()
    {
        if (K_LIKELY(!IsEmpty())) {
            return *TBlockStream::Current();
        }
        Refresh<AllowFinish>();
        // The zero byte stands for the end of input and can come from this branch only with
        // AllowFinish, as Refresh throws otherwise. A zero byte in the input looks the same to the
        // caller.
        return IsEmpty() ? '\0' : *TBlockStream::Current();
    }

    std::vector<TErrorAttribute> GetErrorAttributes() const
    {
        return Position_.GetErrorAttributes(TBlockStream::Begin(), TBlockStream::Current());
    }

    [[noreturn]] void ThrowPrematureEnd() const;

private:
    TPositionBase Position_;
};

//! The error with the position of the stream's read pointer.
template <class TBlockStream, class TPositionBase>
TError operator<<(const TError& error, const TCharStream<TBlockStream, TPositionBase>& stream)
{
    // The attributes go onto a copy, so the error passed in stays as it was.
    return TError(error) << stream.GetErrorAttributes();
}

template <class TBlockStream, class TPositionBase>
void TCharStream<TBlockStream, TPositionBase>::ThrowPrematureEnd() const
{
    throw TErrorException() <<= (TError("Premature end of stream") << *this);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NDetail
} // namespace NZR::NKson
