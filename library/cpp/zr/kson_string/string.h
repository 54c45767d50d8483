#pragma once

// TKsonString holds one encoded KSON value (text or binary bytes) with its shape
// (EKsonType) and keeps the bytes alive: the payload is a ref-counted holder or a TString,
// so copies share the bytes and never copy them. TKsonStringBuf is the non-owning view of
// the same pair. Neither looks at the bytes. Copies of one string may live on different
// threads; one object is used by one thread at a time.

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/ref.h>
#include <library/cpp/zr/memory/ref_counted.h>
#include <library/cpp/zr/string/enum.h>

#include <util/generic/strbuf.h>
#include <util/generic/string.h>

#include <cstdint>
#include <variant>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

//! The shape of an encoded KSON text.
DEFINE_ENUM_WITH_UNDERLYING_TYPE(EKsonType, uint8_t,
    ((Node)(0))((ListFragment)(1))((MapFragment)(2)));

class TKsonStringBuf;

////////////////////////////////////////////////////////////////////////////////

//! The bytes copied by TKsonString constructors: a ref-counted header followed by them.
class TCapturedKsonStringPayload
    : public TRefCounted
    , public TWithExtraSpace<TCapturedKsonStringPayload>
{
public:
    char* GetData()
    {
        return static_cast<char*>(GetExtraSpacePtr());
    }
};

////////////////////////////////////////////////////////////////////////////////

class TKsonString
{
public:
    //! The null string.
    TKsonString();
    //! Copies the view's bytes (always); a null view gives the null string.
    TKsonString(const TKsonStringBuf& ksonStringBuf);
    //! Copies the bytes.
    TKsonString(TStringBuf ksonString, EKsonType type);
    //! Shares the string's representation; copies nothing.
    TKsonString(const TString& ksonString, EKsonType type);
    //! Keeps the ref's holder; copies nothing.
    TKsonString(const TSharedRef& ref, EKsonType type);

    TKsonString(const TKsonString& other) = default;
    TKsonString(TKsonString&& other) noexcept = default;
    TKsonString& operator=(const TKsonString& other) = default;
    TKsonString& operator=(TKsonString&& other) noexcept = default;

    explicit operator bool() const noexcept;

    //! The bytes; the string must not be null.
    TStringBuf AsStringBuf() const;
    //! The shape; the string must not be null.
    EKsonType GetType() const;
    //! The bytes as a TString (sharing the payload when it is one); not for a null string.
    TString ToString() const;

    //! The largest size the string can hold.
    static constexpr uint64_t MaxSize = (uint64_t(1) << 56) - 1;

private:
    struct TNullPayload
    { };

    using THolder = TIntrusivePtr<TRefCounted>;
    using TPayload = std::variant<TNullPayload, THolder, TString>;

    TPayload Payload_;
    const char* Begin_ = nullptr;
    uint64_t SizeAndType_ = 0;

    static uint64_t PackSizeAndType(size_t size, EKsonType type);
    size_t GetSize() const noexcept;
};

bool operator==(const TKsonString& lhs, const TKsonString& rhs);

////////////////////////////////////////////////////////////////////////////////

class TKsonStringBuf
{
public:
    //! The null view.
    TKsonStringBuf();
    //! A view of the string's bytes and type; a null string gives the null view.
    TKsonStringBuf(const TKsonString& ksonString);
    TKsonStringBuf(TStringBuf ksonString, EKsonType type);
    //! Points into the string, which must outlive the view.
    TKsonStringBuf(const TString& ksonString, EKsonType type);

    explicit operator bool() const noexcept;

    //! The bytes; the view must not be null.
    TStringBuf AsStringBuf() const;
    //! The shape; the view must not be null.
    EKsonType GetType() const;

private:
    TStringBuf Data_;
    EKsonType Type_ = EKsonType::Node;
    bool Null_ = true;
};

bool operator==(const TKsonStringBuf& lhs, const TKsonStringBuf& rhs);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
