/*
 * Puts a fixed buffer between a caller and a slave stream, for input and for output. On input,
 * MemInput_ covers the unread bytes and the slave is asked again only when they are used up, which
 * keeps the order. On output, MemOut_ covers the free space, and the filled part goes to the slave
 * when more room is needed or on a flush. Both buffers lie behind their implementation object in
 * one allocation. Finishing an output stream drops its implementation, and the null pointer then
 * marks it as closed.
 */
#include <util/stream/buffered.h>

#include <util/generic/kexception.h>
#include <util/generic/string.h>
#include <util/memory/addstorage.h>
#include <util/stream/mem.h>
#include <util/system/kassert.h>

// ---- input ----

// The implementation and its buffer are one allocation: the buffer is the
// object's additional storage.
class TBufferedInput::TImpl : public TAdditionalStorage<TBufferedInput::TImpl>
{
public:
    // Starting with an empty view makes the first call go to the slave.
    explicit TImpl(IInputStream* slave) noexcept
        : Slave_(slave)
        , MemInput_(nullptr, 0)
    {
    }

    size_t Read(void* buf, size_t len)
    {
        if (MemInput_.Exhausted()) {
            // Bypassing is possible only once the buffer is used up, or bytes would come out of
            // order. With 8192 bytes, a read of 4097 goes direct and one of 4096 refills.
            if (len > BufLen() / 2) {
                return Slave_->Read(buf, len);
            }
            Refill();
        }
        return MemInput_.Read(buf, len);
    }

    size_t Skip(size_t len)
    {
        size_t total = 0;
        // One step covers at most the buffered bytes or one slave call. With 10 bytes buffered of
        // 8192, skipping 5000 takes those 10, then asks the slave for 4990.
        while (len) {
            const size_t skipped = SkipStep(len);
            if (!skipped) {
                break;
            }
            total += skipped;
            len -= skipped;
        }
        return total;
    }

    size_t Next(const void** ptr, size_t len)
    {
        if (MemInput_.Exhausted()) {
            Refill();
        }
        // The pointer lent here leads into the buffer, so its bytes last only until the next
        // refill.
        return MemInput_.Next(ptr, len);
    }

    size_t ReadTo(TString& st, char ch)
    {
        st.clear();
        size_t total = 0;
        for (;;) {
            if (MemInput_.Exhausted()) {
                const size_t got = Slave_->Read(Buf(), BufLen());
                // At the slave's end the text gathered so far is the result; a total of 0 means
                // nothing was left to read.
                if (!got) {
                    break;
                }
                MemInput_.Reset(Buf(), got);
            }
            const size_t avail = MemInput_.Avail();
            size_t taken = 0;
            if (st.empty()) {
                total += MemInput_.ReadTo(st, ch);
                taken = st.size();
            } else {
                // Only text that spans refills pays for a second string. taken must count this
                // chunk alone to be comparable with avail.
                TString tmp;
                total += MemInput_.ReadTo(tmp, ch);
                taken = tmp.size();
                st.append(tmp);
            }
            // Stop unless the whole buffered chunk was taken without meeting the delimiter.
            if (avail != taken) {
                break;
            }
        }
        return total;
    }

private:
    char* Buf() noexcept
    {
        return static_cast<char*>(AdditionalData());
    }

    size_t BufLen() const noexcept
    {
        return AdditionalDataLength();
    }

    void Refill()
    {
        // A read of 0 leaves the view empty, so a later call asks the slave again.
        MemInput_.Reset(Buf(), Slave_->Read(Buf(), BufLen()));
    }

    size_t SkipStep(size_t len)
    {
        if (MemInput_.Exhausted()) {
            if (len > BufLen() / 2) {
                return Slave_->Skip(len);
            }
            Refill();
        }
        return MemInput_.Skip(len);
    }

private:
    IInputStream* Slave_;
    TMemoryInput MemInput_; // the part of the buffer not yet consumed
};

TBufferedInput::TBufferedInput(IInputStream* slave, size_t buflen)
{
    K_ENSURE(buflen > 0, "buffered input needs a buffer of at least one byte");
    // The argument to new is the number of extra bytes behind the object, which BufLen() later
    // reports.
    Impl_.Reset(new (buflen) TImpl(slave));
}

TBufferedInput::TBufferedInput(TBufferedInput&&) noexcept = default;
TBufferedInput& TBufferedInput::operator=(TBufferedInput&&) noexcept = default;
TBufferedInput::~TBufferedInput() = default;

size_t TBufferedInput::DoRead(void* buf, size_t len)
{
    return Impl_->Read(buf, len);
}

size_t TBufferedInput::DoSkip(size_t len)
{
    return Impl_->Skip(len);
}

size_t TBufferedInput::DoReadTo(TString& st, char ch)
{
    return Impl_->ReadTo(st, ch);
}

size_t TBufferedInput::DoNext(const void** ptr, size_t len)
{
    return Impl_->Next(ptr, len);
}

// ---- output ----

class TBufferedOutputBase::TImpl
{
public:
    explicit TImpl(IOutputStream* slave) noexcept
        : Slave_(slave)
        , MemOut_(nullptr, 0)
    {
    }

    // Impl_ deletes the derived object through this base.
    virtual ~TImpl() = default;

    // Called after every hand-over of a full buffer.
    virtual void OnBufferExhausted() = 0;
    virtual char* Buf() noexcept = 0;
    virtual size_t Len() const noexcept = 0;

    void Write(const void* buf, size_t len)
    {
        if (len <= MemOut_.Avail()) {
            MemOut_.Write(buf, len);
            return;
        }
        // The buffered bytes and the head of buf that completes whole buffers
        // go out in one gathered write; the tail stays buffered.
        const size_t stored = Stored();
        // Rounds down to whole buffers: with Len() 8, 5 bytes stored and 20 written, full is 24,
        // part 19 and the tail 1. As len exceeds the free space here, full is at least Len(), so
        // part cannot underflow.
        const size_t full = (stored + len) / Len() * Len();
        const size_t part = full - stored;
        IOutputStream::TPart parts[2];
        size_t count = 0;
        if (stored) {
            parts[count++] = IOutputStream::TPart(Buf(), stored);
        }
        // part is 0 when the buffer was already full and buf does not complete another: 8 stored
        // and 3 written give full = 8.
        if (part) {
            parts[count++] = IOutputStream::TPart(buf, part);
        }
        Slave_->Write(parts, count);
        OnBufferExhausted();
        ResetBuffer();
        // The tail is shorter than Len(), so it fits into the emptied buffer.
        if (part < len) {
            MemOut_.Write(static_cast<const char*>(buf) + part, len - part);
        }
    }

    void Write(char c)
    {
        // A full buffer is handed over only when the next byte needs room, so it may wait here
        // until then.
        if (!MemOut_.Avail()) {
            HandOver();
        }
        MemOut_.Write(c);
    }

    size_t Next(void** ptr)
    {
        if (!MemOut_.Avail()) {
            HandOver();
        }
        // The lent space counts as stored until Undo() returns the unused part.
        return MemOut_.Next(ptr);
    }

    void Undo(size_t len)
    {
        // Only bytes still in the buffer can be undone; those handed to the slave are gone.
        K_VERIFY(len <= Stored(), " trying to undo more bytes than actually written");
        MemOut_.Undo(len);
    }

    void Flush()
    {
        Slave_->Write(Buf(), Stored());
        // Comes after the write, so when the slave throws, the bytes still count as stored.
        ResetBuffer();
    }

    void Finish()
    {
        try {
            Flush();
        } catch (...) {
            // The slave is to be finished even when its last write failed.
            if (PropagateFinish_) {
                try {
                    Slave_->Finish();
                } catch (...) {
                    // the error of Flush() is the one reported
                }
            }
            // The inner handler has ended by now, so this rethrows the exception from Flush().
            throw;
        }
        if (PropagateFinish_) {
            Slave_->Finish();
        }
    }

    void SetFinishPropagateMode(bool propagate) noexcept
    {
        PropagateFinish_ = propagate;
    }

protected:
    // Points the memory output at the whole buffer; derived classes call it once constructed.
    void ResetBuffer() noexcept
    {
        MemOut_.Reset(Buf(), Len());
    }

private:
    size_t Stored() noexcept
    {
        // Derived from the free space, so no separate counter has to be kept in step with MemOut_.
        return Len() - MemOut_.Avail();
    }

    void HandOver()
    {
        Slave_->Write(Buf(), Stored());
        OnBufferExhausted();
        ResetBuffer();
    }

private:
    IOutputStream* Slave_;
    TMemoryOutput MemOut_; // the free part of the buffer
    bool PropagateFinish_ = false;
};

namespace {
// The buffer lies in the same allocation, behind the object.
class TSimpleBufferedOutputImpl final : public TBufferedOutputBase::TImpl
    , public TAdditionalStorage<TSimpleBufferedOutputImpl>
{
public:
    explicit TSimpleBufferedOutputImpl(IOutputStream* slave) noexcept
        : TBufferedOutputBase::TImpl(slave)
    {
        // Cannot move to the base constructor, where Buf() and Len() are still pure virtual.
        ResetBuffer();
    }

    // The one buffer is simply used again, so there is nothing to prepare.
    void OnBufferExhausted() override
    {
    }

    char* Buf() noexcept override
    {
        return static_cast<char*>(AdditionalData());
    }

    size_t Len() const noexcept override
    {
        return AdditionalDataLength();
    }
};
}

TBufferedOutputBase::TBufferedOutputBase(IOutputStream* slave, size_t buflen)
{
    // The write path divides by the buffer length.
    K_ENSURE(buflen > 0, "buffered output needs a buffer of at least one byte");
    Impl_.Reset(new (buflen) TSimpleBufferedOutputImpl(slave));
}

// The source is left with a null Impl_, so it counts as finished and its destructor writes
// nothing.
TBufferedOutputBase::TBufferedOutputBase(TBufferedOutputBase&&) noexcept = default;
TBufferedOutputBase& TBufferedOutputBase::operator=(TBufferedOutputBase&& other)
{
    // Without this check, assigning a stream to itself would finish and close it.
    if (this != &other) {
        // The stream being replaced hands on its bytes first, as on destruction.
        try {
            Finish();
        } catch (...) {
        }
        Impl_ = std::move(other.Impl_);
    }
    return *this;
}

// The slave must still be alive here. TBuffered ensures this by naming the slave's base first, so
// it is destroyed last.
TBufferedOutputBase::~TBufferedOutputBase()
{
    try {
        Finish();
    } catch (...) {
        // a destructor does not throw; the bytes are lost with the slave's error
    }
}

void TBufferedOutputBase::SetFinishPropagateMode(bool propagate) noexcept
{
    if (Impl_) {
        Impl_->SetFinishPropagateMode(propagate);
    }
}

void TBufferedOutputBase::DoWrite(const void* buf, size_t len)
{
    // A finished or moved-from stream has no buffer left to write to.
    if (!Impl_) {
        kthrow kexception() << "cannot write to finished stream";
    }
    Impl_->Write(buf, len);
}

void TBufferedOutputBase::DoWriteC(char c)
{
    if (!Impl_) {
        kthrow kexception() << "cannot write to finished stream";
    }
    Impl_->Write(c);
}

size_t TBufferedOutputBase::DoNext(void** ptr)
{
    if (!Impl_) {
        kthrow kexception() << "cannot call next in finished stream";
    }
    return Impl_->Next(ptr);
}

void TBufferedOutputBase::DoUndo(size_t len)
{
    if (!Impl_) {
        kthrow kexception() << "cannot call undo in finished stream";
    }
    Impl_->Undo(len);
}

void TBufferedOutputBase::DoFlush()
{
    if (Impl_) {
        Impl_->Flush();
    }
}

void TBufferedOutputBase::DoFinish()
{
    // Taken out first: the stream counts as finished even when Finish() throws.
    THolder<TImpl> impl(Impl_.Release());
    if (impl) {
        impl->Finish();
    }
}

TBufferedOutput::TBufferedOutput(IOutputStream* slave, size_t buflen)
    : TBufferedOutputBase(slave, buflen)
{
}
