#pragma once

// Block-compressed log files. ILogCompressionCodec is the format's half: it compresses a
// block into one frame, writes the sync tag that follows every frame (recording the
// tag's own file offset) and cuts a damaged tail off a file. TAppendableCompressedFile is
// the stream around it: it cuts the written bytes into blocks of the codec's size,
// compresses them on an invoker (several at once), and at each flush appends the frames
// in the order of their bytes, each followed by its tag, with one positioned write.
// Opening an existing file repairs it first and, when bytes were cut, writes
// "Truncated N bytes due to zstd repair.\n" as the first new text.
//
//   auto output = New<TAppendableCompressedFile>(file, CreateZstdCompressionCodec(3), invoker, true);
//   output->Write(text.data(), text.size());   // never waits for compression
//   output->Flush();                           // returns when the bytes are in the file
//
// Writes and flushes come from one thread at a time; a flush blocks that thread until the
// pending frames are compressed and written. Nothing is synced to disk; bytes not flushed
// are lost with the object.

#include "stream_output.h"

#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/actions/invoker.h>

#include <library/cpp/zr/threading/spin_lock.h>

#include <util/generic/buffer.h>
#include <util/generic/hash.h>
#include <util/system/file.h>

#include <cstdint>
#include <optional>

namespace NZR::NLogging {

////////////////////////////////////////////////////////////////////////////////

struct ILogCompressionCodec
    : public TRefCounted
{
    // The most uncompressed bytes of one frame.
    virtual int64_t GetMaxBlockSize() const = 0;
    // Appends one frame holding the whole input; throws on failure.
    virtual void Compress(const TBuffer& input, TBuffer& output) = 0;
    // Appends a sync tag that records `offset`, the file offset at which it will lie.
    virtual void AddSyncTag(int64_t offset, TBuffer& output) = 0;
    // Cuts the file back to the end of its last intact sync tag (to 0 without one) and
    // stores the new length in `outputPosition`.
    virtual void Repair(TFile* file, int64_t& outputPosition) = 0;
};

DECLARE_REFCOUNTED_TYPE(ILogCompressionCodec)
DEFINE_REFCOUNTED_TYPE(ILogCompressionCodec)

////////////////////////////////////////////////////////////////////////////////

class TAppendableCompressedFile
    : public IStreamLogOutput
{
public:
    // The file must be open for reading and writing, not for appending. Repairs it;
    // throws when it cannot be read, cut or written.
    TAppendableCompressedFile(
        TFile file,
        ILogCompressionCodecPtr codec,
        IInvokerPtr compressionInvoker,
        bool writeTruncateMessage);

private:
    const ILogCompressionCodecPtr Codec_;
    const IInvokerPtr CompressionInvoker_;
    // Runs the completion and assembly steps one at a time, in submission order.
    const IInvokerPtr SerializedInvoker_;
    const int64_t MaxBlockSize_;
    TFile File_;

    // Written bytes not yet cut into frames; fewer than MaxBlockSize_ between calls.
    TBuffer Input_;
    // Frames are numbered in the order of their bytes.
    int64_t NextFrameId_ = 0;
    // Where the next flush writes; every byte before it belongs to a whole frame or tag.
    int64_t OutputPosition_ = 0;

    // Touched only on SerializedInvoker_.
    THashMap<int64_t, TBuffer> CompressedBuffers_;
    int64_t NextOutputFrameId_ = 0;
    // The first compression failure; every later flush fails with it.
    std::optional<TError> CompressionError_;

    NThreading::TSpinLock SpinLock_;
    int64_t FlushTarget_ = 0;
    int64_t CompressedFrameCount_ = 0;
    TPromise<void> FlushPromise_;

    void DoWrite(const void* data, size_t length) override;
    void DoFlush() override;
    void DoFinish() override;

    void EnqueueOneFrame();
    void EnqueueBuffer(TBuffer buffer);
    void OnFrameCompressed(int64_t frameId, TErrorOr<TBuffer>&& result);
    void FlushOutput();
    TBuffer AssembleOutput(int64_t outputPosition);
};

DECLARE_REFCOUNTED_TYPE(TAppendableCompressedFile)
DEFINE_REFCOUNTED_TYPE(TAppendableCompressedFile)

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NLogging
