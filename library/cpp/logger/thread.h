#pragma once

// TThreadedLogBackend: copies each record into a queue and lets one background thread
// ("ThreadedLogBack") hand the copies, in order, to another backend, the slave. A
// writer waits only for the copy and the queue's lock. With a queue limit a record
// that finds the queue full is dropped: the overflow callback runs in the writer's
// thread, or, without a callback, WriteData throws kexception "log queue exhausted".
// Key/value pairs of a record are not carried through the queue.
//
//   TOwningThreadedLogBackend log(new TFileLogBackend("app.log"), 1000, [] { ++dropped; });
//
// Destruction writes out every queued record first. The slave is called from the
// worker thread only, except for ReopenLogNoFlush, which calls it from the caller's.

#include "backend.h"

#include <util/generic/ptr.h>

#include <cstddef>
#include <functional>

class TThreadedLogBackend : public TLogBackend
{
public:
    // queueLen: the largest number of records and reopens waiting; 0 means no limit.
    // The slave must outlive this backend.
    TThreadedLogBackend(TLogBackend* slave, size_t queueLen = 0, std::function<void()> queueOverflowCallback = {});
    ~TThreadedLogBackend() override;

    void WriteData(const TLogRecord& rec) override;
    // Waits until every record queued before it has reached the slave and the slave has
    // reopened; a failure of the slave's reopen is not reported. Throws "log queue
    // exhausted" when the queue is full.
    void ReopenLog() override;
    // The slave's ReopenLogNoFlush at once, past the queue.
    void ReopenLogNoFlush() override;
    // Jobs waiting, not counting the one being processed.
    size_t QueueSize() const override;

    class TImpl;

private:
    THolder<TImpl> Impl_;
};

// The same, owning its slave; the slave is destroyed after the worker has ended.
class TOwningThreadedLogBackend : private THolder<TLogBackend>
    , public TThreadedLogBackend
{
public:
    TOwningThreadedLogBackend(TLogBackend* slave, size_t queueLen = 0, std::function<void()> queueOverflowCallback = {});
    ~TOwningThreadedLogBackend() override;
};
