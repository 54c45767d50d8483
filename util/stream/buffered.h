#pragma once

// Buffered adaptors: a fixed-size buffer in front of another stream (the slave),
// so that many small reads or writes become few large ones.
//
//   TBufferedOutput out(&slave, 1 << 20);   // writes reach the slave in whole buffers
//   out << "text"; out.Finish();            // or let the destructor finish it
//   TBuffered<TUnbufferedFileOutput> file(1 << 16, fileHandle);  // owns its slave
//   TBufferedInput in(&source);             // 8 KiB read-ahead
//
// The slave is not owned (except by TBuffered) and must outlive the adaptor. A
// buffered stream and its slave are used by one thread at a time.

#include <util/generic/ptr.h>
#include <util/stream/input.h>
#include <util/stream/output.h>
#include <util/stream/str.h>
#include <util/stream/zerocopy.h>
#include <util/stream/zerocopy_output.h>

#include <cstddef>
#include <utility>

// Reads the slave in chunks of `buflen` bytes; a read of more than half the
// buffer on an empty buffer goes straight to the slave. Reads keep returning 0
// after the slave has ended.
class TBufferedInput : public IZeroCopyInput
{
public:
    // buflen must be positive (kexception otherwise).
    explicit TBufferedInput(IInputStream* slave, size_t buflen = 8192);

    TBufferedInput(TBufferedInput&&) noexcept;
    TBufferedInput& operator=(TBufferedInput&&) noexcept;

    ~TBufferedInput() override;

protected:
    size_t DoRead(void* buf, size_t len) override;
    size_t DoSkip(size_t len) override;
    size_t DoReadTo(TString& st, char ch) override;
    size_t DoNext(const void** ptr, size_t len) override;

private:
    class TImpl;
    THolder<TImpl> Impl_;
};

// Collects writes in a buffer of `buflen` bytes and hands them to the slave in
// multiples of the buffer length (a large write passes through, together with
// the bytes already buffered, in one gathered write). Flush() hands over the
// buffered bytes without flushing the slave; Finish() hands them over, finishes
// the slave when finish propagation is on, and closes the stream: later writes
// throw, Flush() and Finish() do nothing. The destructor finishes the stream and
// swallows any error.
class TBufferedOutputBase : public IZeroCopyOutput
{
public:
    // buflen must be positive (kexception otherwise).
    TBufferedOutputBase(IOutputStream* slave, size_t buflen);

    TBufferedOutputBase(TBufferedOutputBase&&) noexcept;
    // Finishes this stream (as its destructor would) before taking over the other.
    TBufferedOutputBase& operator=(TBufferedOutputBase&& other);

    ~TBufferedOutputBase() override;

    // When true, finishing this stream also finishes the slave (false at
    // construction). Ignored once the stream is finished.
    void SetFinishPropagateMode(bool propagate) noexcept;

    class TImpl;

protected:
    void DoWrite(const void* buf, size_t len) override;
    void DoWriteC(char c) override;
    void DoFlush() override;
    void DoFinish() override;
    size_t DoNext(void** ptr) override;
    void DoUndo(size_t len) override;

private:
    THolder<TImpl> Impl_; // null once the stream is finished
};

class TBufferedOutput : public TBufferedOutputBase
{
public:
    TBufferedOutput(IOutputStream* slave, size_t buflen);
};

namespace NPrivate {
// A buffered output with finish propagation switched on.
class TMyBufferedOutput : public TBufferedOutput
{
public:
    TMyBufferedOutput(IOutputStream* slave, size_t buflen)
        : TBufferedOutput(slave, buflen)
    {
        SetFinishPropagateMode(true);
    }
};
}

// A buffered output that owns its slave, built from the constructor's further
// arguments; finishing it finishes the slave.
template <class TSlave>
class TBuffered : private TEmbedPolicy<TSlave>
    , public ::NPrivate::TMyBufferedOutput
{
    using TSlaveBase = TEmbedPolicy<TSlave>;

public:
    template <class... TArgs>
    explicit TBuffered(size_t buflen, TArgs&&... args)
        : TSlaveBase(std::forward<TArgs>(args)...)
        , ::NPrivate::TMyBufferedOutput(TSlaveBase::Ptr(), buflen)
    {
    }

    TSlave& Slave() noexcept
    {
        return *this->Ptr();
    }
};
