/*
 * Cuts written bytes into blocks, compresses them in parallel and puts the frames back in order at
 * a flush. A block goes from Input_ through EnqueueBuffer to the compression invoker, then to
 * OnFrameCompressed, which stores it by number until AssembleOutput joins the frames. Input_,
 * NextFrameId_ and OutputPosition_ belong to the writing thread and the stored frames to the
 * serialized invoker; the two sides meet only in the counters and the promise under SpinLock_.
 */
#include "compression.h"

#include <zr/zr/core/actions/callback_via.h>
#include <zr/zr/core/concurrency/serialized_invoker.h>

#include <library/cpp/zr/string/format.h>

#include <util/system/guard.h>

#include <algorithm>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

TAppendableCompressedFile::TAppendableCompressedFile(
    TFile file,
    ILogCompressionCodecPtr codec,
    IInvokerPtr compressionInvoker,
    bool writeTruncateMessage)
    : Codec_(std::move(codec))
    , CompressionInvoker_(std::move(compressionInvoker))
    , SerializedInvoker_(NConcurrency::CreateSerializedInvoker(CompressionInvoker_))
    , MaxBlockSize_(Codec_->GetMaxBlockSize())
    , File_(std::move(file))
{
    // Read before Repair shortens the file; the difference from the new length is the number of
    // bytes cut.
    auto length = File_.GetLength();
    Codec_->Repair(&File_, OutputPosition_);
    if (OutputPosition_ != length && writeTruncateMessage) {
        // Written here, on the constructing thread: work handed to other threads would
        // hold references to an object still under construction.
        auto message = Format("Truncated %v bytes due to zstd repair.\n", length - OutputPosition_);
        TBuffer output;
        Codec_->Compress(TBuffer(message.data(), message.size()), output);
        // The tag lies right behind the frame, so a 40-byte frame written at 1000 gets a tag that
        // records 1040.
        Codec_->AddSyncTag(OutputPosition_ + static_cast<int64_t>(output.Size()), output);
        File_.Pwrite(output.Data(), output.Size(), OutputPosition_);
        OutputPosition_ += static_cast<int64_t>(output.Size());
    }
}

void TAppendableCompressedFile::DoWrite(const void* data, size_t length)
{
    const char* current = static_cast<const char*>(data);
    while (length > 0) {
        auto buffered = static_cast<int64_t>(Input_.Size());
        // Takes everything if the block stays short of full, otherwise just what fills it. With a
        // block size of 16, 10 bytes buffered and 20 written, 6 complete a frame and the other 14
        // stay in Input_.
        size_t take = buffered + static_cast<int64_t>(length) < MaxBlockSize_
            ? length
            : static_cast<size_t>(std::max<int64_t>(MaxBlockSize_ - buffered, 0));
        Input_.Append(current, take);
        current += take;
        length -= take;
        while (static_cast<int64_t>(Input_.Size()) >= MaxBlockSize_) {
            EnqueueOneFrame();
        }
    }
}

void TAppendableCompressedFile::DoFlush()
{
    // The remainder becomes a frame shorter than a block, so frequent flushes cost compression
    // ratio.
    while (Input_.Size() > 0) {
        EnqueueOneFrame();
    }
    FlushOutput();
}

void TAppendableCompressedFile::DoFinish()
{
    DoFlush();
}

void TAppendableCompressedFile::EnqueueOneFrame()
{
    if (Input_.Size() == 0) {
        return;
    }
    auto size = std::min<size_t>(Input_.Size(), static_cast<size_t>(MaxBlockSize_));
    EnqueueBuffer(TBuffer(Input_.Data(), size));
    Input_.ChopHead(size);
}

void TAppendableCompressedFile::EnqueueBuffer(TBuffer buffer)
{
    // Numbered on the writing thread before the hand-off, so the number follows byte order
    // whichever compression ends first.
    auto frameId = NextFrameId_++;
    // The strong references here and in the later steps keep the object alive while a frame is in
    // flight.
    auto compress = [this_ = MakeStrong(this), buffer = std::move(buffer)] {
        TBuffer output;
        this_->Codec_->Compress(buffer, output);
        return output;
    };
    Bind(std::move(compress))
        .AsyncVia(CompressionInvoker_)
        .Run()
        .SubscribeUnique([this_ = MakeStrong(this), frameId](TErrorOr<TBuffer>&& result) {
            this_->SerializedInvoker_->Invoke(Bind(
                &TAppendableCompressedFile::OnFrameCompressed,
                this_,
                frameId,
                Passed(std::move(result))));
        });
}

void TAppendableCompressedFile::OnFrameCompressed(int64_t frameId, TErrorOr<TBuffer>&& result)
{
    if (!result.IsOK()) {
        // The frame cannot be written, and neither can any frame after it: the file
        // would lose a piece of text in the middle. Every flush from now on fails.
        if (!CompressionError_) {
            CompressionError_ = TError("Failed to compress log frame") << TError(result);
        }
    } else if (!CompressionError_) {
        CompressedBuffers_.emplace(frameId, std::move(result.Value()));
    }

    // The frame is stored before it is counted, so a flush woken by the count finds it. Failed
    // frames count too, or the flush would wait forever. An older target is never above the count
    // before this increment, so a promise is not set twice.
    auto guard = Guard(SpinLock_);
    ++CompressedFrameCount_;
    if (CompressedFrameCount_ == FlushTarget_) {
        FlushPromise_.Set();
    }
}

void TAppendableCompressedFile::FlushOutput()
{
    TFuture<void> waitFuture;
    {
        // Comparing and creating the promise under one lock keeps the last frame from finishing in
        // between, which would lose the wake-up.
        auto guard = Guard(SpinLock_);
        FlushTarget_ = NextFrameId_;
        if (FlushTarget_ == CompressedFrameCount_) {
            waitFuture = VoidFuture;
        } else {
            FlushPromise_ = NewPromise<void>();
            waitFuture = FlushPromise_.ToFuture();
        }
    }

    // Assembly runs where the stored frames live. The position is passed by value, so that thread
    // does not read a field of the writing thread.
    auto assembled = waitFuture.Apply(
        Bind(&TAppendableCompressedFile::AssembleOutput, MakeStrong(this), OutputPosition_)
            .AsyncVia(SerializedInvoker_));
    // Blocks, and throws a compression error before anything is written, leaving the file and the
    // position as they were.
    auto output = assembled.Get().ValueOrThrow();
    if (output.Size() > 0) {
        File_.Pwrite(output.Data(), output.Size(), OutputPosition_);
        OutputPosition_ += static_cast<int64_t>(output.Size());
    }
}

TBuffer TAppendableCompressedFile::AssembleOutput(int64_t outputPosition)
{
    if (CompressionError_) {
        CompressedBuffers_.clear();
        THROW_ERROR_EXCEPTION(*CompressionError_);
    }

    TBuffer output;
    // Each number below the flush target has been stored by now, so a gap is a broken invariant.
    while (!CompressedBuffers_.empty()) {
        auto it = CompressedBuffers_.find(NextOutputFrameId_);
        ZR_VERIFY(it != CompressedBuffers_.end());
        output.Append(it->second.Data(), it->second.Size());
        // The size already includes earlier frames and tags. From position 100, frames of 40 and
        // 50 bytes with 32-byte tags give the tag offsets 140 and 222.
        Codec_->AddSyncTag(outputPosition + static_cast<int64_t>(output.Size()), output);
        CompressedBuffers_.erase(it);
        ++NextOutputFrameId_;
    }
    return output;
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
