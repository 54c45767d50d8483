/*
 * Puts the owner of some bytes into a ref-counted object, then pairs that object with a range over
 * the bytes. The factories build the holder and the range first and move the holder into the
 * result last. Arrays use one allocation laid out as the object, its part slots and then the pool;
 * the builder advances a part index and a pool pointer through it until Finish hands it over.
 * Tracker calls made on construction are mirrored on destruction with the same cookie and size.
 */
#include "ref.h"

#include <cstring>
#include <new>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

TStringHolder::TStringHolder(TString&& string, TRefCountedTypeCookie cookie)
    : String_(std::move(string))
    , Cookie_(cookie)
{
    // Reads the length from String_, since the parameter has already been moved from. A null
    // cookie turns the accounting off.
    if (Cookie_ != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::AllocateTagInstance(Cookie_);
        TRefCountedTrackerFacade::AllocateSpace(Cookie_, String_.length());
    }
}

TStringHolder::~TStringHolder()
{
    // String_ is const and still alive in the destructor body, so the length freed equals the
    // length reported by the constructor.
    if (Cookie_ != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::FreeTagInstance(Cookie_);
        TRefCountedTrackerFacade::FreeSpace(Cookie_, String_.length());
    }
}

TBlobHolder::TBlobHolder(TBlob&& blob)
    : Blob_(std::move(blob))
{ }

TDefaultAllocationHolder::TDefaultAllocationHolder(size_t size, bool initializeStorage, TRefCountedTypeCookie cookie)
    : TAllocationHolderBase(size, cookie)
{
    // Without this the bytes stay uninitialized, and the caller must write them before reading.
    if (initializeStorage) {
        ::memset(GetExtraSpacePtr(), 0, Size_);
    }
    if (Cookie_ != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::AllocateTagInstance(Cookie_);
        TRefCountedTrackerFacade::AllocateSpace(Cookie_, Size_);
    }
}

TDefaultAllocationHolder::~TDefaultAllocationHolder()
{
    if (Cookie_ != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::FreeTagInstance(Cookie_);
        TRefCountedTrackerFacade::FreeSpace(Cookie_, Size_);
    }
}

////////////////////////////////////////////////////////////////////////////////

TSharedRef TSharedRef::FromString(TString str, TRefCountedTypeCookie tagCookie)
{
    auto holder = New<TStringHolder>(std::move(str), tagCookie);
    // The range must come from the string inside the holder, not from the argument: a move may
    // relocate the characters, for example when a string stores short text inline.
    TRef ref(holder->String().data(), holder->String().length());
    return TSharedRef(ref, std::move(holder));
}

TSharedRef TSharedRef::FromBlob(TBlob&& blob)
{
    // Moving a blob keeps its buffer, so the range stays valid.
    TRef ref(blob.Begin(), blob.Size());
    auto holder = New<TBlobHolder>(std::move(blob));
    return TSharedRef(ref, std::move(holder));
}

TSharedMutableRef TSharedMutableRef::Allocate(size_t size, bool initializeStorage, TRefCountedTypeCookie tagCookie)
{
    // The first size reserves the trailing bytes; the second goes to the constructor, which
    // records it as Size_. They must match, or GetRef would describe a different length than was
    // allocated.
    auto holder = NewWithExtraSpace<TDefaultAllocationHolder>(size, size, initializeStorage, tagCookie);
    // Taken before the holder is moved from in the return statement.
    auto ref = holder->GetRef();
    return TSharedMutableRef(ref, std::move(holder));
}

////////////////////////////////////////////////////////////////////////////////

TSharedRefArrayImpl::TSharedRefArrayImpl(size_t extraSpaceSize, TRefCountedTypeCookie tagCookie, size_t size)
    : Size_(size)
    , ExtraSpaceSize_(extraSpaceSize)
    , TagCookie_(tagCookie)
{
    // The slots are raw trailing memory, so they need placement new before Add can move-assign
    // into them. Slots that are never filled remain valid empty refs.
    for (auto* part = MutableBegin(); part != MutableEnd(); ++part) {
        new (part) TSharedRef();
    }
    // The reported space covers the slots as well as the pool: two parts with a 64-byte pool count
    // as 2 * sizeof(TSharedRef) + 64.
    if (TagCookie_ != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::AllocateTagInstance(TagCookie_);
        TRefCountedTrackerFacade::AllocateSpace(TagCookie_, ExtraSpaceSize_);
    }
}

TSharedRefArrayImpl::~TSharedRefArrayImpl()
{
    for (auto* part = MutableBegin(); part != MutableEnd(); ++part) {
        // Parts carved from the pool point back here without holding a reference.
        if (part->GetHolder().Get() == this) {
            // Detaches the pointer without decrementing. This destructor runs when the strong
            // count has already reached zero, so an ordinary drop would trip the assertion in
            // Unref.
            auto holder = part->ReleaseHolder();
            holder.Release();
        }
        // The slots are not members, so they must be destroyed by hand; this is what drops the
        // references to outside holders.
        part->~TSharedRef();
    }
    if (TagCookie_ != NullRefCountedTypeCookie) {
        TRefCountedTrackerFacade::FreeTagInstance(TagCookie_);
        TRefCountedTrackerFacade::FreeSpace(TagCookie_, ExtraSpaceSize_);
    }
}

////////////////////////////////////////////////////////////////////////////////

TSharedRefArrayBuilder::TSharedRefArrayBuilder(size_t size, size_t poolCapacity, TRefCountedTypeCookie tagCookie)
    : AllocationCapacity_(poolCapacity)
    , Impl_(NewWithExtraSpace<TSharedRefArrayImpl>(
          sizeof(TSharedRef) * size + poolCapacity,
          sizeof(TSharedRef) * size + poolCapacity,
          tagCookie,
          size))
    , CurrentAllocationPtr_(Impl_->GetBeginAllocationPtr())
{ }

void TSharedRefArrayBuilder::Add(TSharedRef part)
{
    ZR_ASSERT(CurrentPartIndex_ < Impl_->Size());
    // Move-assigns over the empty ref built by the constructor, transferring the part's holder
    // reference to the array.
    Impl_->MutableBegin()[CurrentPartIndex_++] = std::move(part);
}

TMutableRef TSharedRefArrayBuilder::AllocateAndAdd(size_t size)
{
    ZR_ASSERT(CurrentPartIndex_ < Impl_->Size());
    // Parts are carved back to back with no alignment padding. With a capacity of 64 and 40 bytes
    // used, a request for 24 just fits and 25 fails.
    ZR_ASSERT(CurrentAllocationPtr_ + size <= Impl_->GetBeginAllocationPtr() + AllocationCapacity_);
    TMutableRef ref(CurrentAllocationPtr_, size);
    CurrentAllocationPtr_ += size;
    // The array holds its own carved parts without a reference, else it would never die.
    TIntrusivePtr<TRefCounted> holder(Impl_.Get(), false);
    // Copies of this part taken by readers do count as references, so they keep the whole array
    // allocation alive.
    Impl_->MutableBegin()[CurrentPartIndex_++] = TSharedRef(TRef(ref.Begin(), ref.Size()), std::move(holder));
    return ref;
}

// Gives away Impl_, which Add and AllocateAndAdd dereference, so this must be the builder's last
// call. Size() of the result is the size given at construction, even if fewer parts were added.
TSharedRefArray TSharedRefArrayBuilder::Finish()
{
    return TSharedRefArray(std::move(Impl_));
}

} // namespace NZR
