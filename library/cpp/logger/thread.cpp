/*
 * Moves log writes from the caller's thread to a single pool thread. WriteData copies the record
 * into a TRec and queues it; the worker passes the copy to the slave and deletes it. ReopenLog
 * queues a TReopener in the same queue and waits for its event, so it takes its turn behind
 * earlier records. The public classes only forward to TImpl.
 */
#include "thread.h"

#include <util/generic/kexception.h>
#include <util/generic/refcount.h>
#include <util/memory/addstorage.h>
#include <util/system/event.h>
#include <util/thread/pool.h>

#include <cstring>

class TThreadedLogBackend::TImpl
{
    // One queued record: the job, a length word and a copy of the bytes, in one
    // allocation.
    class TRec : public IObjectInQueue
        , public TAdditionalStorage<TRec>
        , public TLogRecord
    {
    public:
        TRec(TImpl* parent, const TLogRecord& rec) noexcept
            : TLogRecord(rec.Priority, nullptr, rec.Length)
            , Parent_(parent)
        {
            // The tail of the allocation is reachable once this is a TRec, in the body.
            Data = static_cast<const char*>(AdditionalData());
            // An empty record may come with a null pointer, which memcpy must not be given even
            // for zero bytes.
            if (rec.Length) {
                memcpy(AdditionalData(), rec.Data, rec.Length);
            }
        }

    private:
        void Process(void*) override
        {
            // Takes ownership first, so the record is freed even if the slave throws.
            THolder<TRec> self(this);
            Parent_->Slave_->WriteData(*this);
        }

        TImpl* Parent_;
    };

    // One queued reopen; the queue and the caller each hold a reference.
    class TReopener : public IObjectInQueue
        , public TSystemEvent
        , public TAtomicRefCount<TReopener>
    {
    public:
        explicit TReopener(TImpl* parent)
            : TSystemEvent(TSystemEvent::ManualReset)
            , Parent_(parent)
        {
            // This is the queue's reference, given back by Process, or by ReopenLog when Add
            // refuses the job.
            Ref();
        }

    private:
        void Process(void*) override
        {
            // An exception must not skip Signal, or the caller of ReopenLog would wait forever.
            try {
                Parent_->Slave_->ReopenLog();
            } catch (...) {
            }
            Signal();
            UnRef();
        }

        TImpl* Parent_;
    };

public:
    TImpl(TLogBackend* slave, size_t queueLen, std::function<void()> queueOverflowCallback)
        : Slave_(slave)
        , Queue_(TThreadPoolParams("ThreadedLogBack").SetBlocking(false).SetCatching(true))
        , QueueOverflowCallback_(std::move(queueOverflowCallback))
    {
        Queue_.Start(1, queueLen);
    }

    ~TImpl()
    {
        // Stops the worker while Slave_ and the callback still exist, since queued jobs reach them
        // through Parent_.
        Queue_.Stop();
    }

    void WriteData(const TLogRecord& rec)
    {
        THolder<TRec> obj(new (rec.Length) TRec(this, rec));
        if (Queue_.Add(obj.Get())) {
            // The worker may already have deleted the record, so the holder only forgets the
            // pointer and nothing reads through it.
            K_UNUSED(obj.Release());
            return;
        }
        obj.Reset();
        if (QueueOverflowCallback_) {
            QueueOverflowCallback_();
            return;
        }
        kthrow kexception() << "log queue exhausted";
    }

    void ReopenLog()
    {
        TIntrusivePtr<TReopener> reopener(new TReopener(this));
        if (!Queue_.Add(reopener.Get())) {
            reopener->UnRef();
            kthrow kexception() << "log queue exhausted";
        }
        reopener->Wait();
    }

    void ReopenLogNoFlush()
    {
        Slave_->ReopenLogNoFlush();
    }

    size_t QueueSize() const
    {
        return Queue_.Size();
    }

private:
    TLogBackend* Slave_;
    TThreadPool Queue_;
    std::function<void()> QueueOverflowCallback_;
};

TThreadedLogBackend::TThreadedLogBackend(TLogBackend* slave, size_t queueLen,
    std::function<void()> queueOverflowCallback)
    : Impl_(MakeHolder<TImpl>(slave, queueLen, std::move(queueOverflowCallback)))
{
}

TThreadedLogBackend::~TThreadedLogBackend() = default;

void TThreadedLogBackend::WriteData(const TLogRecord& rec)
{
    Impl_->WriteData(rec);
}

void TThreadedLogBackend::ReopenLog()
{
    Impl_->ReopenLog();
}

void TThreadedLogBackend::ReopenLogNoFlush()
{
    Impl_->ReopenLogNoFlush();
}

size_t TThreadedLogBackend::QueueSize() const
{
    return Impl_->QueueSize();
}

// The holder is the first base, so it is destroyed last, after the worker that uses the slave.
TOwningThreadedLogBackend::TOwningThreadedLogBackend(TLogBackend* slave, size_t queueLen,
    std::function<void()> queueOverflowCallback)
    : THolder<TLogBackend>(slave)
    , TThreadedLogBackend(slave, queueLen, std::move(queueOverflowCallback))
{
}

TOwningThreadedLogBackend::~TOwningThreadedLogBackend() = default;
