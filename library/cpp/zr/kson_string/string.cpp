/*
 * Implements the owning string and its view, which convert into each other while keeping null
 * distinct from empty. In the owner the payload variant decides both nullness and lifetime, while
 * Begin_ and the packed size and type describe the bytes. Constructors therefore have to set all
 * three consistently. The view carries an explicit null flag instead, and equality of owners is
 * delegated to it.
 */
#include "string.h"

#include <library/cpp/zr/memory/new.h>

#include <library/cpp/zr/misc/assert.h>

#include <cstring>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

namespace {

// The type occupies the top 8 bits and the size the lower 56, so a MapFragment of 5 bytes packs to
// 0x0200000000000005.
constexpr int TypeShift = 56;
constexpr uint64_t SizeMask = (uint64_t(1) << TypeShift) - 1;

} // namespace

uint64_t TKsonString::PackSizeAndType(size_t size, EKsonType type)
{
    // A larger size would spill into the type bits.
    ZR_VERIFY(static_cast<uint64_t>(size) <= MaxSize);
    return static_cast<uint64_t>(size) | (static_cast<uint64_t>(type) << TypeShift);
}

size_t TKsonString::GetSize() const noexcept
{
    return static_cast<size_t>(SizeAndType_ & SizeMask);
}

TKsonString::TKsonString()
    : Payload_(TNullPayload())
    , SizeAndType_(PackSizeAndType(0, EKsonType::Node))
{ }

TKsonString::TKsonString(const TKsonStringBuf& ksonStringBuf)
    : TKsonString()
{
    if (!ksonStringBuf) {
        return;
    }
    auto data = ksonStringBuf.AsStringBuf();
    // Allocated even for zero bytes, so an empty but non-null view yields a non-null string.
    auto payload = NewWithExtraSpace<TCapturedKsonStringPayload>(data.size());
    if (!data.empty()) {
        std::memcpy(payload->GetData(), data.data(), data.size());
    }
    // Has to be read before payload is moved from below. The bytes sit in the same allocation as
    // the header, so the address stays valid after the move.
    Begin_ = payload->GetData();
    SizeAndType_ = PackSizeAndType(data.size(), ksonStringBuf.GetType());
    Payload_ = THolder(std::move(payload));
}

TKsonString::TKsonString(TStringBuf ksonString, EKsonType type)
    : TKsonString(TKsonStringBuf(ksonString, type))
{ }

TKsonString::TKsonString(const TString& ksonString, EKsonType type)
    : Payload_(ksonString)
{
    // Taken from the stored copy rather than the argument, whose lifetime is not tied to this
    // object.
    Begin_ = std::get<TString>(Payload_).data();
    SizeAndType_ = PackSizeAndType(ksonString.size(), type);
}

// Begin_ may point anywhere inside the memory the holder keeps alive, so a ref to part of a larger
// block pins the whole block.
TKsonString::TKsonString(const TSharedRef& ref, EKsonType type)
    : Payload_(ref.GetHolder())
    , Begin_(ref.Begin())
    , SizeAndType_(PackSizeAndType(ref.Size(), type))
{ }

TKsonString::operator bool() const noexcept
{
    return !std::holds_alternative<TNullPayload>(Payload_);
}

TStringBuf TKsonString::AsStringBuf() const
{
    ZR_VERIFY(*this);
    return TStringBuf(Begin_, GetSize());
}

EKsonType TKsonString::GetType() const
{
    ZR_VERIFY(*this);
    return static_cast<EKsonType>(SizeAndType_ >> TypeShift);
}

TString TKsonString::ToString() const
{
    if (const auto* string = std::get_if<TString>(&Payload_)) {
        return *string;
    }
    // Bytes behind a holder have no TString to share and are copied. A null string matches neither
    // branch and aborts.
    if (std::holds_alternative<THolder>(Payload_)) {
        return TString(Begin_, GetSize());
    }
    ZR_ABORT();
}

bool operator==(const TKsonString& lhs, const TKsonString& rhs)
{
    return TKsonStringBuf(lhs) == TKsonStringBuf(rhs);
}

////////////////////////////////////////////////////////////////////////////////

TKsonStringBuf::TKsonStringBuf() = default;

TKsonStringBuf::TKsonStringBuf(const TKsonString& ksonString)
{
    // Checked first because the accessors abort on a null string; a null one leaves the defaults,
    // which mean a null view.
    if (ksonString) {
        Data_ = ksonString.AsStringBuf();
        Type_ = ksonString.GetType();
        Null_ = false;
    }
}

TKsonStringBuf::TKsonStringBuf(TStringBuf ksonString, EKsonType type)
    : Data_(ksonString)
    , Type_(type)
    , Null_(false)
{ }

TKsonStringBuf::TKsonStringBuf(const TString& ksonString, EKsonType type)
    : TKsonStringBuf(TStringBuf(ksonString), type)
{ }

TKsonStringBuf::operator bool() const noexcept
{
    return !Null_;
}

TStringBuf TKsonStringBuf::AsStringBuf() const
{
    ZR_VERIFY(*this);
    return Data_;
}

EKsonType TKsonStringBuf::GetType() const
{
    ZR_VERIFY(*this);
    return Type_;
}

bool operator==(const TKsonStringBuf& lhs, const TKsonStringBuf& rhs)
{
    // Two nulls are equal and a null never equals an empty string. This also keeps the aborting
    // accessors below away from null views.
    if (!lhs || !rhs) {
        return !lhs && !rhs;
    }
    // Compares encoded bytes, so the same value in two different encodings is unequal, as are
    // equal bytes of different types.
    return lhs.AsStringBuf() == rhs.AsStringBuf() && lhs.GetType() == rhs.GetType();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
