/*
 * Implements TLog as an intrusive pointer to a TImpl that owns the backend. Default, backend and
 * name construction each allocate a TImpl, even without a backend, while copying only raises the
 * atomic count, so the backend dies with the last log that points at it. Write ends in
 * TImpl::WriteData, which builds the record around the caller's bytes without copying them.
 */
#include "log.h"

#include "creators.h"
#include "null.h"

#include <util/generic/refcount.h>

class TLog::TImpl : public TAtomicRefCount<TLog::TImpl>
{
public:
    explicit TImpl(THolder<TLogBackend> backend) noexcept
        : Backend(std::move(backend))
    {
    }

    bool IsOpen() const noexcept
    {
        return Backend.Get() != nullptr;
    }

    void WriteData(ELogPriority priority, const char* data, size_t length, TLogRecord::TMetadata metadata) const
    {
        if (!Backend) {
            return;
        }
        Backend->WriteData(TLogRecord(priority, data, length, std::move(metadata)));
    }

    THolder<TLogBackend> Backend;
};

TLog::TLog()
    : Impl_(MakeIntrusive<TImpl>(THolder<TLogBackend>()))
{
}

TLog::TLog(THolder<TLogBackend> backend)
    : Impl_(MakeIntrusive<TImpl>(std::move(backend)))
{
}

TLog::TLog(const TString& name, ELogPriority priority)
    : TLog(CreateLogBackend(name, priority, false))
{
}

TLog::TLog(const TLog&) = default;
TLog::TLog(TLog&&) noexcept = default;

TLog& TLog::operator=(const TLog& other)
{
    // The old TImpl moves into `copy` and is released on return, so assigning a log to itself is
    // harmless.
    TLog copy(other);
    Impl_.Swap(copy.Impl_);
    return *this;
}

TLog& TLog::operator=(TLog&& other) noexcept
{
    Impl_.Swap(other.Impl_);
    // Drops this log's former TImpl at once. `other` is left without one and needs a new log
    // assigned before it is used again.
    other.Impl_.Reset();
    return *this;
}

TLog::~TLog() = default;

ELogPriority TLog::FiltrationLevel() const
{
    return Impl_->Backend->FiltrationLevel();
}

bool TLog::IsNullLog() const noexcept
{
    // IsOpen must be asked too: dynamic_cast of a null backend gives null, which alone would make
    // an empty log look like a real one.
    return !Impl_->IsOpen() || dynamic_cast<TNullLogBackend*>(Impl_->Backend.Get()) != nullptr;
}

void TLog::Write(ELogPriority priority, const char* data, size_t length, TLogRecord::TMetadata metadata) const
{
    Impl_->WriteData(priority, data, length, std::move(metadata));
}

void TLog::Write(ELogPriority priority, TStringBuf text, TLogRecord::TMetadata metadata) const
{
    Write(priority, text.data(), text.size(), std::move(metadata));
}
