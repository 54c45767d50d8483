#pragma once

// TError: the framework's error value (code, message, origin, tracing ids, attributes and
// inner errors); TErrorOr<T>: a value or a failed error; TErrorAttribute: a key with one
// binary KSON value; TErrorException: the exception that carries an error. Errors are
// plain values: copies share nothing, so a copy may move to another thread at once; one
// error object is used by one thread at a time. The OK value is a null pointer and costs
// nothing to make, copy or test.

#include "error_code.h"

#include <zr/zr/core/misc/assert.h>
#include <zr/zr/core/concurrency/public.h>

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/convert.h>
#include <library/cpp/zr/misc/guid.h>
#include <library/cpp/zr/string/format.h>

#include <util/datetime/base.h>
#include <util/generic/string.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace NKson {

// Binary KSON encoders of the scalars errors carry as attributes that the KSON string
// library does not encode (integers and strings come from kson_string/convert.h).
TString ConvertToKsonString(double value);
TString ConvertToKsonString(bool value);

} // namespace NKson

////////////////////////////////////////////////////////////////////////////////

// The free attributes of an error: key to one binary KSON node, insertion order kept.
// Stands where the tree model's attribute dictionary goes.
class TErrorAttributes
{
public:
    using TPair = std::pair<TString, TString>;

    const std::vector<TPair>& ListPairs() const noexcept
    {
        return Pairs_;
    }

    // The stored bytes, or nullptr.
    const TString* FindKson(TStringBuf key) const;
    void SetKson(const TString& key, TString value);
    bool Remove(TStringBuf key);
    bool empty() const noexcept
    {
        return Pairs_.empty();
    }

private:
    std::vector<TPair> Pairs_;
};

////////////////////////////////////////////////////////////////////////////////

struct TErrorAttribute
{
    template <class T>
    TErrorAttribute(TString key, const T& value)
        : Key(std::move(key))
        , Value(ToKson(value))
    { }

    TString Key;
    TString Value;

private:
    template <class T>
    static TString ToKson(const T& value)
    {
        if constexpr (std::is_same_v<T, bool>) {
            return NKson::ConvertToKsonString(value);
        } else if constexpr (TEnumTraits<T>::IsEnum) {
            // Enums leave the program in underscore case.
            return NKson::ConvertToKsonString(TStringBuf(FormatEnum(value))).ToString();
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return NKson::ConvertToKsonString(static_cast<int64_t>(value)).ToString();
        } else if constexpr (std::is_integral_v<T>) {
            return NKson::ConvertToKsonString(static_cast<uint64_t>(value)).ToString();
        } else if constexpr (std::is_floating_point_v<T>) {
            return NKson::ConvertToKsonString(static_cast<double>(value));
        } else if constexpr (std::is_same_v<T, TInstant>) {
            return NKson::ConvertToKsonString(TStringBuf(value.ToString())).ToString();
        } else if constexpr (std::is_same_v<T, TGuid>) {
            return NKson::ConvertToKsonString(TStringBuf(ToString(value))).ToString();
        } else {
            return NKson::ConvertToKsonString(TStringBuf(value)).ToString();
        }
    }
};

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TErrorOr;

using TError = TErrorOr<void>;

template <>
class TErrorOr<void>
{
public:
    TErrorOr();
    ~TErrorOr();

    TErrorOr(const TError& other);
    TErrorOr(TError&& other) noexcept;
    TErrorOr& operator=(const TError& other);
    TErrorOr& operator=(TError&& other) noexcept;

    TErrorOr(const std::exception& ex);

    explicit TErrorOr(TString message);
    TErrorOr(TErrorCode code, TString message);

    template <size_t N, class... TArgs>
        requires (sizeof...(TArgs) > 0)
    explicit TErrorOr(const char (&format)[N], TArgs&&... args)
        : TErrorOr(EErrorCode::Generic, TString(Format(format, std::forward<TArgs>(args)...)))
    { }

    template <size_t N, class... TArgs>
        requires (sizeof...(TArgs) > 0)
    TErrorOr(TErrorCode code, const char (&format)[N], TArgs&&... args)
        : TErrorOr(code, TString(Format(format, std::forward<TArgs>(args)...)))
    { }

    template <size_t N>
    explicit TErrorOr(const char (&message)[N])
        : TErrorOr(TString(message))
    { }

    template <size_t N>
    TErrorOr(TErrorCode code, const char (&message)[N])
        : TErrorOr(code, TString(message))
    { }

    static TError FromSystem();
    static TError FromSystem(int error);

    bool IsOK() const noexcept;
    TErrorCode GetCode() const noexcept;
    const TString& GetMessage() const noexcept;

    bool HasOriginAttributes() const noexcept;
    TStringBuf GetHost() const noexcept;
    bool HasDatetime() const noexcept;
    TInstant GetDatetime() const noexcept;
    int GetPid() const noexcept;
    uint64_t GetTid() const noexcept;
    uint64_t GetFid() const noexcept;
    bool HasTracingAttributes() const noexcept;
    TGuid GetTraceId() const noexcept;
    uint64_t GetSpanId() const noexcept;

    const TErrorAttributes& Attributes() const noexcept;
    const std::vector<TError>& InnerErrors() const noexcept;

    TError& SetCode(TErrorCode code);
    TError& SetMessage(TString message);
    TErrorAttributes* MutableAttributes();
    std::vector<TError>* MutableInnerErrors();

    void ThrowOnError() const;

    // Replaces the attributes and moves the origin and tracing keys ("host", "datetime",
    // "pid", "tid", "fid", "trace_id", "span_id") out of them into their fields. Throws
    // TErrorException "Error parsing attribute %Qv" when a value does not convert.
    void SetAttributesAndExtractSystem(std::unique_ptr<TErrorAttributes> attributes);

    class TImpl;

private:
    std::unique_ptr<TImpl> Impl_;

    void MakeMutable();
};

TError operator<<(TError error, const TErrorAttribute& attribute);
TError operator<<(TError error, const std::vector<TErrorAttribute>& attributes);
TError operator<<(TError error, const TError& inner);
TError operator<<(TError error, TError&& inner);

void TraverseError(const TError& error, const std::function<void(const TError&, int)>& callback, int depth = 0);

// The text form: message, aligned attribute lines, inner errors indented by two.
TString ToString(const TError& error);
void FormatValue(TStringBuilderBase* builder, const TError& error, TStringBuf spec);

// The KSON form: one map with "code", "message", "attributes" (origin and tracing ids under
// fixed keys, then the free attributes as raw KSON) and "inner_errors". Below depth
// ErrorSerializationDepthLimit the deeper subtree is flattened into the list of its
// ancestor at the last nested depth, each moved error tagged with "original_error_depth".
// When valueProducer is given, it writes the one value of the trailing "value" key.
constexpr int ErrorSerializationDepthLimit = 16;

void Serialize(
    const TError& error,
    NKson::IKsonConsumer* consumer,
    const std::function<void(NKson::IKsonConsumer*)>* valueProducer = nullptr,
    int depth = 0);

////////////////////////////////////////////////////////////////////////////////

class TErrorException
    : public std::exception
{
public:
    TErrorException() = default;
    TErrorException(TErrorException&& other) noexcept = default;
    TErrorException(const TErrorException& other) = default;

    const TError& Error() const noexcept
    {
        return Error_;
    }

    TError& Error() noexcept
    {
        return Error_;
    }

    const char* what() const noexcept override;

    friend TErrorException&& operator<<=(TErrorException&& exception, const TError& error)
    {
        exception.Error_ = error;
        return std::move(exception);
    }

    friend TErrorException&& operator<<=(TErrorException&& exception, TError&& error)
    {
        exception.Error_ = std::move(error);
        return std::move(exception);
    }

private:
    TError Error_;
    mutable TString CachedWhat_;
};

#define THROW_ERROR(...) throw ::NZR::TErrorException() <<= ::NZR::TError(__VA_ARGS__)
#define THROW_ERROR_EXCEPTION(...) THROW_ERROR(__VA_ARGS__)

////////////////////////////////////////////////////////////////////////////////

template <class T>
class TErrorOr
    : public TError
{
public:
    TErrorOr()
        : Value_(std::in_place)
    { }

    TErrorOr(T&& value)
        : Value_(std::move(value))
    { }

    TErrorOr(const T& value)
        : Value_(value)
    { }

    TErrorOr(const TError& error)
        : TError(error)
    {
        ZR_VERIFY(!IsOK());
    }

    TErrorOr(TError&& error) noexcept
        : TError(std::move(error))
    {
        ZR_VERIFY(!IsOK());
    }

    TErrorOr(const std::exception& ex)
        : TError(ex)
    {
        ZR_VERIFY(!IsOK());
    }

    TErrorOr(const TErrorOr& other)
        : TError(other)
    {
        if (IsOK()) {
            Value_ = other.Value_;
        }
    }

    TErrorOr(TErrorOr&& other) noexcept
        : TError(std::move(other))
    {
        if (IsOK()) {
            Value_ = std::move(other.Value_);
        }
    }

    TErrorOr& operator=(const TErrorOr& other)
    {
        static_cast<TError&>(*this) = other;
        Value_ = IsOK() ? other.Value_ : std::nullopt;
        return *this;
    }

    TErrorOr& operator=(TErrorOr&& other) noexcept
    {
        static_cast<TError&>(*this) = std::move(other);
        Value_ = std::move(other.Value_);
        return *this;
    }

    T& Value() &
    {
        ZR_VERIFY(IsOK());
        return *Value_;
    }

    const T& Value() const &
    {
        ZR_VERIFY(IsOK());
        return *Value_;
    }

    const T& ValueOrThrow() const &
    {
        if (!IsOK()) {
            throw TErrorException() <<= static_cast<const TError&>(*this);
        }
        return *Value_;
    }

    T& ValueOrThrow() &
    {
        if (!IsOK()) {
            throw TErrorException() <<= static_cast<const TError&>(*this);
        }
        return *Value_;
    }

    T&& ValueOrThrow() &&
    {
        if (!IsOK()) {
            throw TErrorException() <<= std::move(static_cast<TError&>(*this));
        }
        return std::move(*Value_);
    }

private:
    std::optional<T> Value_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
