#pragma once

// TError: the framework's error value (code, message, origin, tracing ids, free attributes
// in a tree-model attribute dictionary, and inner errors); TErrorOr<T>: a value or a
// failed error; TErrorAttribute: a key with one binary KSON value; TErrorException: the
// exception that carries an error. Errors are plain values: copies share nothing (the
// dictionary is cloned), so a copy may move to another thread at once; one error object
// is used by one thread at a time. The OK value is a null pointer and costs nothing to
// make, copy or test.

#include "error_code.h"

#include <zr/zr/core/concurrency/public.h>
#include <zr/zr/core/ktree/public.h>

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/convert.h>
#include <library/cpp/zr/misc/assert.h>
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
TKsonString ConvertToKsonString(double value);
TKsonString ConvertToKsonString(bool value);

} // namespace NKson

namespace NProto {

class TError;

} // namespace NProto

////////////////////////////////////////////////////////////////////////////////

// One attribute on its way into an error: the key and the value already encoded as one
// binary KSON node.
struct TErrorAttribute
{
    template <class T>
    TErrorAttribute(TString key, const T& value)
        : Key(std::move(key))
        , Value(ToKson(value))
    { }

    TString Key;
    NKson::TKsonString Value;

private:
    template <class T>
    static NKson::TKsonString ToKson(const T& value)
    {
        if constexpr (std::is_same_v<T, bool>) {
            return NKson::ConvertToKsonString(value);
        } else if constexpr (TEnumTraits<T>::IsEnum) {
            // Enums leave the program in underscore case.
            return NKson::ConvertToKsonString(TStringBuf(FormatEnum(value)));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return NKson::ConvertToKsonString(static_cast<int64_t>(value));
        } else if constexpr (std::is_integral_v<T>) {
            return NKson::ConvertToKsonString(static_cast<uint64_t>(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            return NKson::ConvertToKsonString(static_cast<double>(value));
        } else if constexpr (std::is_same_v<T, TInstant> || std::is_same_v<T, TGuid>) {
            return NKson::ConvertToKsonString(value);
        } else {
            return NKson::ConvertToKsonString(TStringBuf(value));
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

    // The free attributes; the shared read-only empty dictionary when there are none.
    const NKTree::IAttributeDictionary& Attributes() const;
    const std::vector<TError>& InnerErrors() const noexcept;

    TError& SetCode(TErrorCode code);
    TError& SetMessage(TString message);
    // The free attributes, made (empty, ephemeral) on the first call.
    NKTree::IAttributeDictionary* MutableAttributes();
    std::vector<TError>* MutableInnerErrors();

    void ThrowOnError() const;

    class TImpl;

private:
    std::unique_ptr<TImpl> Impl_;

    void MakeMutable();

    // Replaces the attributes (null allowed) and moves the origin and tracing keys
    // ("host", "datetime", "pid", "tid", "fid", "trace_id", "span_id") out of them into
    // their fields. Throws TErrorException "Error parsing attribute %Qv" when a value does
    // not convert; the failing key and those after it stay in the dictionary.
    void SetAttributes(NKTree::IAttributeDictionaryPtr attributes);

    // The protobuf form tells the plain OK value apart and hands read attributes over.
    friend void ToProto(NProto::TError* protoError, const TError& error);
    friend void FromProto(TError* error, const NProto::TError& protoError);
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

    const T& Value() const&
    {
        ZR_VERIFY(IsOK());
        return *Value_;
    }

    const T& ValueOrThrow() const&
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
