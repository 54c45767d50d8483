#include "tempbuf.h"

#include <util/generic/kexception.h>
#include <util/memory/addstorage.h>
#include <util/system/kassert.h>

#include <cstring>
#include <new>
#include <utility>

namespace {
constexpr size_t TMP_BUF_LEN = 64 * 1024;
}

// A reference-counted buffer; the count is plain (one thread at a time).
class TTempBuf::TImpl
{
public:
    TImpl(void* data, size_t size) noexcept
        : Data_(data)
        , Size_(size)
        , Offset_(0)
    {
    }

    virtual ~TImpl() = default;

    void Ref() noexcept
    {
        ++Refs_;
    }

    void UnRef() noexcept
    {
        if (--Refs_ == 0) {
            Dispose();
        }
    }

    char* Data() noexcept
    {
        return static_cast<char*>(Data_);
    }

    size_t Size() const noexcept
    {
        return Size_;
    }

    size_t Filled() const noexcept
    {
        return Offset_;
    }

    void Reset() noexcept
    {
        Offset_ = 0;
    }

    void SetPos(size_t off) noexcept
    {
        Offset_ = off;
    }

    size_t Left() const noexcept
    {
        return Size_ - Offset_;
    }

protected:
    // Called when the last reference goes.
    virtual void Dispose() noexcept = 0;

private:
    long Refs_ = 0;
    void* Data_;
    size_t Size_;
    size_t Offset_;
};

namespace {
class TTempBufManager;

// One allocation: the header, the free-list link, 64 KiB of data inline, the owner.
class TPerThreadedBuf : public TTempBuf::TImpl
{
public:
    explicit TPerThreadedBuf(TTempBufManager* manager) noexcept
        : TImpl(Data_, TMP_BUF_LEN)
        , Manager_(manager)
    {
    }

    TPerThreadedBuf* Next = nullptr;

private:
    void Dispose() noexcept override;

    char Data_[TMP_BUF_LEN];
    TTempBufManager* Manager_;
};

// A buffer of exactly the requested size, its data in the same allocation.
class TAllocedBuf : public TTempBuf::TImpl
    , public TAdditionalStorage<TAllocedBuf>
{
public:
    // Built with new (len) TAllocedBuf(len): the data follow the object.
    explicit TAllocedBuf(size_t len) noexcept
        : TImpl(reinterpret_cast<char*>(this) + CombinedSizeOfInstanceWithTInfo(), len)
    {
    }

private:
    void Dispose() noexcept override
    {
        delete this;
    }
};

// The calling thread's pool of free 64 KiB buffers (last returned first out).
class TTempBufManager
{
public:
    ~TTempBufManager()
    {
        while (Head_) {
            TPerThreadedBuf* next = Head_->Next;
            delete Head_;
            Head_ = next;
        }
    }

    TPerThreadedBuf* Acquire()
    {
        if (Head_) {
            TPerThreadedBuf* ret = Head_;
            Head_ = ret->Next;
            ret->Next = nullptr;
            return ret;
        }
        return new TPerThreadedBuf(this);
    }

    void Return(TPerThreadedBuf* buf) noexcept
    {
        buf->Reset();
        buf->Next = Head_;
        Head_ = buf;
    }

private:
    TPerThreadedBuf* Head_ = nullptr;
};

// The calling thread's manager: created on first use, destroyed when the thread ends.
// Both variables are trivially destructible, so they stay readable during the
// thread's (and the process's) teardown; a buffer needed then is simply not pooled.
thread_local TTempBufManager* CurrentManager = nullptr;
thread_local bool ManagerGone = false;

struct TManagerGuard
{
    ~TManagerGuard()
    {
        delete CurrentManager;
        CurrentManager = nullptr;
        ManagerGone = true;
    }
};

TTempBufManager* TempBufManager()
{
    if (!CurrentManager && !ManagerGone) {
        thread_local TManagerGuard guard;
        (void)guard;
        CurrentManager = new TTempBufManager();
    }
    return CurrentManager;
}

void TPerThreadedBuf::Dispose() noexcept
{
    if (Manager_ && Manager_ == CurrentManager) {
        Manager_->Return(this);
    } else {
        // Released on another thread, or after the owning thread's pool went away.
        delete this;
    }
}

TTempBuf::TImpl* AcquireSmallBuffer(size_t /*size*/)
{
    TTempBufManager* manager = TempBufManager();
    return manager ? manager->Acquire() : new TPerThreadedBuf(nullptr);
}

TTempBuf::TImpl* ConstructImpl(size_t len)
{
    if (len <= TMP_BUF_LEN) {
        return AcquireSmallBuffer(len);
    }
    return new (len) TAllocedBuf(len);
}
}

TTempBuf::TTempBuf()
    : TTempBuf(AcquireSmallBuffer(TMP_BUF_LEN))
{
}

TTempBuf::TTempBuf(size_t len)
    : TTempBuf(ConstructImpl(len))
{
}

TTempBuf::TTempBuf(TImpl* impl) noexcept
    : Impl_(impl)
{
    Impl_->Ref();
}

TTempBuf::TTempBuf(const TTempBuf& b) noexcept
    : Impl_(b.Impl_)
{
    if (Impl_) {
        Impl_->Ref();
    }
}

TTempBuf::TTempBuf(TTempBuf&& b) noexcept
    : Impl_(std::exchange(b.Impl_, nullptr))
{
}

TTempBuf::~TTempBuf()
{
    if (Impl_) {
        Impl_->UnRef();
    }
}

TTempBuf& TTempBuf::operator=(const TTempBuf& b) noexcept
{
    if (this != &b) {
        TTempBuf(b).Swap(*this);
    }
    return *this;
}

TTempBuf& TTempBuf::operator=(TTempBuf&& b) noexcept
{
    if (this != &b) {
        TTempBuf(std::move(b)).Swap(*this);
    }
    return *this;
}

void TTempBuf::Swap(TTempBuf& b) noexcept
{
    std::swap(Impl_, b.Impl_);
}

char* TTempBuf::Data() noexcept
{
    return Impl_->Data();
}

const char* TTempBuf::Data() const noexcept
{
    return Impl_->Data();
}

char* TTempBuf::Current() noexcept
{
    return Data() + Filled();
}

const char* TTempBuf::Current() const noexcept
{
    return Data() + Filled();
}

size_t TTempBuf::Size() const noexcept
{
    return Impl_->Size();
}

size_t TTempBuf::Filled() const noexcept
{
    return Impl_->Filled();
}

size_t TTempBuf::Left() const noexcept
{
    return Impl_->Left();
}

void TTempBuf::Reset() noexcept
{
    Impl_->Reset();
}

void TTempBuf::SetPos(size_t off)
{
    K_ASSERT(off <= Size());
    Impl_->SetPos(off);
}

char* TTempBuf::Proceed(size_t off)
{
    K_ASSERT(off <= Left());
    char* ret = Current();
    Impl_->SetPos(Impl_->Filled() + off);
    return ret;
}

void TTempBuf::Append(const void* data, size_t len)
{
    if (len > Left()) {
        kthrow kexception() << "temp buf exhausted(" << Left() << ", " << len << ")";
    }
    if (len) {
        memcpy(Current(), data, len);
    }
    Proceed(len);
}
