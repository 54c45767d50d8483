#include "error.h"
#include "local_address.h"

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/tokenizer.h>
#include <zr/zr/core/kson/writer.h>

#include <util/stream/str.h>

#include <util/datetime/base.h>
#include <util/string/cast.h>
#include <util/system/error.h>
#include <util/system/getpid.h>
#include <util/system/thread.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

namespace NConcurrency {

// Until the fiber scheduler defines it, no thread runs a fiber.
[[gnu::weak]] TFiberId GetCurrentFiberId() noexcept
{
    return InvalidFiberId;
}

} // namespace NConcurrency

////////////////////////////////////////////////////////////////////////////////

namespace NNet {

// A fallback used until the process services define the host-name store; their strong
// definition replaces this one at link time.
[[gnu::weak]] const char* ReadLocalHostName() noexcept
{
    return "(unknown)";
}

} // namespace NNet

////////////////////////////////////////////////////////////////////////////////

namespace NKson {

TString ConvertToKsonString(double value)
{
    TString result(1, '\x03');
    char bytes[sizeof(double)];
    std::memcpy(bytes, &value, sizeof(value));
    result.append(bytes, sizeof(bytes));
    return result;
}

TString ConvertToKsonString(bool value)
{
    return TString(1, value ? '\x05' : '\x04');
}

} // namespace NKson

////////////////////////////////////////////////////////////////////////////////

namespace {

// One scalar decoded from binary KSON.
struct TKsonScalar
{
    enum class EType { None, String, Int64, Uint64, Double, Boolean } Type = EType::None;
    TString String;
    int64_t Int64 = 0;
    uint64_t Uint64 = 0;
    double Double = 0;
    bool Boolean = false;
};

// Decodes a whole value, text or binary KSON, that is exactly one scalar; false otherwise.
bool DecodeKsonScalar(TStringBuf input, TKsonScalar* scalar)
{
    try {
        NKson::TTokenizer tokenizer(input);
        if (!tokenizer.ParseNext()) {
            return false;
        }
        const auto& token = tokenizer.CurrentToken();
        switch (token.GetType()) {
            case NKson::ETokenType::String:
                scalar->Type = TKsonScalar::EType::String;
                scalar->String = TString(token.GetStringValue());
                break;
            case NKson::ETokenType::Int64:
                scalar->Type = TKsonScalar::EType::Int64;
                scalar->Int64 = token.GetInt64Value();
                break;
            case NKson::ETokenType::Uint64:
                scalar->Type = TKsonScalar::EType::Uint64;
                scalar->Uint64 = token.GetUint64Value();
                break;
            case NKson::ETokenType::Double:
                scalar->Type = TKsonScalar::EType::Double;
                scalar->Double = token.GetDoubleValue();
                break;
            case NKson::ETokenType::Boolean:
                scalar->Type = TKsonScalar::EType::Boolean;
                scalar->Boolean = token.GetBooleanValue();
                break;
            default:
                return false;
        }
        return !tokenizer.ParseNext();
    } catch (const std::exception&) {
        return false;
    }
}

[[noreturn]] void ThrowAttributeParseError(TStringBuf key, const TString& reason)
{
    throw TErrorException() <<= (TError(EErrorCode::Generic, Format("Error parsing attribute %Qv", key))
        << TError(EErrorCode::Generic, reason));
}

// Reads an attribute as T when present, removes it and returns it; the default otherwise.
// A conversion failure leaves the key in place.
template <class T>
T GetAndRemove(TErrorAttributes* attributes, TStringBuf key, T defaultValue)
{
    const auto* bytes = attributes->FindKson(key);
    if (!bytes) {
        return defaultValue;
    }
    TKsonScalar scalar;
    bool decoded = DecodeKsonScalar(*bytes, &scalar);
    T result{};
    if constexpr (std::is_same_v<T, TString>) {
        if (!decoded || scalar.Type != TKsonScalar::EType::String) {
            ThrowAttributeParseError(key, "Cannot parse \"string\" from non-string value");
        }
        result = scalar.String;
    } else if constexpr (std::is_same_v<T, TInstant>) {
        if (decoded && scalar.Type == TKsonScalar::EType::String) {
            try {
                result = TInstant::ParseIso8601(scalar.String);
            } catch (const std::exception& ex) {
                ThrowAttributeParseError(key, ex.what());
            }
        } else if (decoded && scalar.Type == TKsonScalar::EType::Int64 && scalar.Int64 >= 0) {
            result = TInstant::MilliSeconds(scalar.Int64);
        } else if (decoded && scalar.Type == TKsonScalar::EType::Uint64) {
            result = TInstant::MilliSeconds(scalar.Uint64);
        } else {
            ThrowAttributeParseError(key, "Cannot parse instant");
        }
    } else if constexpr (std::is_same_v<T, TGuid>) {
        if (!decoded || scalar.Type != TKsonScalar::EType::String || !TGuid::FromString(scalar.String, &result)) {
            ThrowAttributeParseError(key, "Cannot parse guid");
        }
    } else {
        static_assert(std::is_integral_v<T>);
        bool ok = false;
        if (decoded && scalar.Type == TKsonScalar::EType::Int64) {
            ok = std::in_range<T>(scalar.Int64);
            result = static_cast<T>(scalar.Int64);
        } else if (decoded && scalar.Type == TKsonScalar::EType::Uint64) {
            ok = std::in_range<T>(scalar.Uint64);
            result = static_cast<T>(scalar.Uint64);
        }
        if (!ok) {
            ThrowAttributeParseError(key, std::is_signed_v<T> ? "Cannot parse \"i32\" from value" : "Cannot parse \"ui64\" from value");
        }
    }
    attributes->Remove(key);
    return result;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

const TString* TErrorAttributes::FindKson(TStringBuf key) const
{
    for (const auto& [k, v] : Pairs_) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

void TErrorAttributes::SetKson(const TString& key, TString value)
{
    for (auto& [k, v] : Pairs_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    Pairs_.emplace_back(key, std::move(value));
}

bool TErrorAttributes::Remove(TStringBuf key)
{
    for (auto it = Pairs_.begin(); it != Pairs_.end(); ++it) {
        if (it->first == key) {
            Pairs_.erase(it);
            return true;
        }
    }
    return false;
}

////////////////////////////////////////////////////////////////////////////////

class TErrorOr<void>::TImpl
{
public:
    TErrorCode Code_;
    TString Message_;
    TStringBuf Host_;
    TString HostHolder_;
    TInstant Datetime_;
    int Pid_ = 0;
    uint64_t Tid_ = NConcurrency::InvalidThreadId;
    uint64_t Fid_ = NConcurrency::InvalidFiberId;
    TGuid TraceId_;
    uint64_t SpanId_ = 0;
    std::unique_ptr<TErrorAttributes> Attributes_;
    std::vector<TError> InnerErrors_;

    TImpl() = default;

    TImpl(const TImpl& other)
        : Code_(other.Code_)
        , Message_(other.Message_)
        , HostHolder_(other.HostHolder_)
        , Datetime_(other.Datetime_)
        , Pid_(other.Pid_)
        , Tid_(other.Tid_)
        , Fid_(other.Fid_)
        , TraceId_(other.TraceId_)
        , SpanId_(other.SpanId_)
        , Attributes_(other.Attributes_ ? std::make_unique<TErrorAttributes>(*other.Attributes_) : nullptr)
        , InnerErrors_(other.InnerErrors_)
    {
        // The host refers either to the process-wide name or to our own holder.
        Host_ = other.HostHolder_.empty() ? other.Host_ : TStringBuf(HostHolder_);
    }

    void CaptureOriginAttributes()
    {
        Host_ = NNet::ReadLocalHostName();
        Datetime_ = TInstant::Now();
        Pid_ = GetPID();
        Tid_ = TThread::CurrentThreadId();
        Fid_ = NConcurrency::GetCurrentFiberId();
        // Trace contexts come with the tracing subsystem; until then there is none.
    }

    void ExtractSystemAttributes()
    {
        if (!Attributes_) {
            return;
        }
        auto* attributes = Attributes_.get();
        HostHolder_ = GetAndRemove<TString>(attributes, "host", TString());
        Host_ = HostHolder_.empty() ? TStringBuf() : TStringBuf(HostHolder_);
        Datetime_ = GetAndRemove<TInstant>(attributes, "datetime", TInstant());
        Pid_ = GetAndRemove<int>(attributes, "pid", 0);
        Tid_ = GetAndRemove<uint64_t>(attributes, "tid", 0);
        Fid_ = GetAndRemove<uint64_t>(attributes, "fid", 0);
        try {
            TraceId_ = GetAndRemove<TGuid>(attributes, "trace_id", TGuid());
        } catch (const std::exception&) {
            // Older writers sent the trace id as one unsigned integer.
            TraceId_ = TGuid(GetAndRemove<uint64_t>(attributes, "trace_id", 0), uint64_t(0));
        }
        SpanId_ = GetAndRemove<uint64_t>(attributes, "span_id", 0);
    }
};

////////////////////////////////////////////////////////////////////////////////

TErrorOr<void>::TErrorOr() = default;
TErrorOr<void>::~TErrorOr() = default;

TErrorOr<void>::TErrorOr(const TError& other)
{
    if (!other.IsOK()) {
        Impl_ = std::make_unique<TImpl>(*other.Impl_);
    }
}

TErrorOr<void>::TErrorOr(TError&& other) noexcept
    : Impl_(std::move(other.Impl_))
{ }

TError& TErrorOr<void>::operator=(const TError& other)
{
    if (this != &other) {
        Impl_ = other.IsOK() ? nullptr : std::make_unique<TImpl>(*other.Impl_);
    }
    return *this;
}

TError& TErrorOr<void>::operator=(TError&& other) noexcept
{
    if (this != &other) {
        Impl_ = std::move(other.Impl_);
    }
    return *this;
}

TErrorOr<void>::TErrorOr(TString message)
    : TErrorOr(EErrorCode::Generic, std::move(message))
{ }

TErrorOr<void>::TErrorOr(TErrorCode code, TString message)
    : Impl_(std::make_unique<TImpl>())
{
    Impl_->Code_ = code;
    Impl_->Message_ = std::move(message);
    if (code != 0) {
        Impl_->CaptureOriginAttributes();
    }
}

TErrorOr<void>::TErrorOr(const std::exception& ex)
{
    if (const auto* composite = dynamic_cast<const TCompositeException*>(&ex)) {
        TError inner;
        try {
            std::rethrow_exception(composite->GetInnerException());
        } catch (const std::exception& innerEx) {
            inner = TError(innerEx);
        }
        *this = TError(EErrorCode::Generic, composite->GetMesage()) << std::move(inner);
    } else if (const auto* errorEx = dynamic_cast<const TErrorException*>(&ex)) {
        *this = errorEx->Error();
    } else {
        *this = TError(EErrorCode::Generic, TString(ex.what()));
    }
}

TError TErrorOr<void>::FromSystem()
{
    return FromSystem(LastSystemError());
}

TError TErrorOr<void>::FromSystem(int error)
{
    return TError(4200 + error, TString(LastSystemErrorText(error)))
        << TErrorAttribute("errno", error);
}

bool TErrorOr<void>::IsOK() const noexcept
{
    return !Impl_ || Impl_->Code_ == 0;
}

TErrorCode TErrorOr<void>::GetCode() const noexcept
{
    return Impl_ ? Impl_->Code_ : TErrorCode(0);
}

const TString& TErrorOr<void>::GetMessage() const noexcept
{
    static const TString empty;
    return Impl_ ? Impl_->Message_ : empty;
}

bool TErrorOr<void>::HasOriginAttributes() const noexcept
{
    return Impl_ && !Impl_->Host_.empty();
}

TStringBuf TErrorOr<void>::GetHost() const noexcept
{
    return Impl_ ? Impl_->Host_ : TStringBuf();
}

bool TErrorOr<void>::HasDatetime() const noexcept
{
    return Impl_ && Impl_->Datetime_ != TInstant();
}

TInstant TErrorOr<void>::GetDatetime() const noexcept
{
    return Impl_ ? Impl_->Datetime_ : TInstant();
}

int TErrorOr<void>::GetPid() const noexcept
{
    return Impl_ ? Impl_->Pid_ : 0;
}

uint64_t TErrorOr<void>::GetTid() const noexcept
{
    return Impl_ ? Impl_->Tid_ : 0;
}

uint64_t TErrorOr<void>::GetFid() const noexcept
{
    return Impl_ ? Impl_->Fid_ : 0;
}

bool TErrorOr<void>::HasTracingAttributes() const noexcept
{
    return Impl_ && Impl_->TraceId_ != TGuid();
}

TGuid TErrorOr<void>::GetTraceId() const noexcept
{
    return Impl_ ? Impl_->TraceId_ : TGuid();
}

uint64_t TErrorOr<void>::GetSpanId() const noexcept
{
    return Impl_ ? Impl_->SpanId_ : 0;
}

const TErrorAttributes& TErrorOr<void>::Attributes() const noexcept
{
    static const TErrorAttributes empty;
    return Impl_ && Impl_->Attributes_ ? *Impl_->Attributes_ : empty;
}

const std::vector<TError>& TErrorOr<void>::InnerErrors() const noexcept
{
    static const std::vector<TError> empty;
    return Impl_ ? Impl_->InnerErrors_ : empty;
}

TError& TErrorOr<void>::SetCode(TErrorCode code)
{
    MakeMutable();
    Impl_->Code_ = code;
    return *this;
}

TError& TErrorOr<void>::SetMessage(TString message)
{
    MakeMutable();
    Impl_->Message_ = std::move(message);
    return *this;
}

TErrorAttributes* TErrorOr<void>::MutableAttributes()
{
    MakeMutable();
    if (!Impl_->Attributes_) {
        Impl_->Attributes_ = std::make_unique<TErrorAttributes>();
    }
    return Impl_->Attributes_.get();
}

std::vector<TError>* TErrorOr<void>::MutableInnerErrors()
{
    MakeMutable();
    return &Impl_->InnerErrors_;
}

void TErrorOr<void>::ThrowOnError() const
{
    if (!IsOK()) {
        throw TErrorException() <<= *this;
    }
}

void TErrorOr<void>::SetAttributesAndExtractSystem(std::unique_ptr<TErrorAttributes> attributes)
{
    MakeMutable();
    Impl_->Attributes_ = std::move(attributes);
    Impl_->ExtractSystemAttributes();
}

void TErrorOr<void>::MakeMutable()
{
    if (!Impl_) {
        Impl_ = std::make_unique<TImpl>();
    }
}

////////////////////////////////////////////////////////////////////////////////

TError operator<<(TError error, const TErrorAttribute& attribute)
{
    error.MutableAttributes()->SetKson(attribute.Key, attribute.Value);
    return error;
}

TError operator<<(TError error, const std::vector<TErrorAttribute>& attributes)
{
    for (const auto& attribute : attributes) {
        error.MutableAttributes()->SetKson(attribute.Key, attribute.Value);
    }
    return error;
}

TError operator<<(TError error, const TError& inner)
{
    error.MutableInnerErrors()->push_back(inner);
    return error;
}

TError operator<<(TError error, TError&& inner)
{
    error.MutableInnerErrors()->push_back(std::move(inner));
    return error;
}

void TraverseError(const TError& error, const std::function<void(const TError&, int)>& callback, int depth)
{
    callback(error, depth);
    for (const auto& inner : error.InnerErrors()) {
        TraverseError(inner, callback, depth + 1);
    }
}

////////////////////////////////////////////////////////////////////////////////

namespace {

void AppendIndent(TStringBuilderBase* builder, int count)
{
    builder->AppendChar(' ', count);
}

void AppendAttribute(TStringBuilderBase* builder, TStringBuf key, TStringBuf value, int indent)
{
    AppendIndent(builder, indent + 4);
    builder->AppendFormat("%-15s %s", key, value);
    builder->AppendChar('\n');
}

// Bytes that are not KSON: shown as they are, non-printable ones escaped.
TString RenderRawBytes(TStringBuf bytes)
{
    if (bytes.empty()) {
        return "<empty>";
    }
    TStringBuilder builder;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            builder.AppendChar(c);
        } else {
            builder.AppendFormat("\\x%02x", static_cast<unsigned>(byte));
        }
    }
    return builder.Flush();
}

// Renders one attribute value by its first token: scalars as plain text, anything else
// re-written as text KSON. Never throws: values read from the wire may be malformed.
TString RenderAttributeValue(TStringBuf bytes)
{
    try {
        NKson::TTokenizer tokenizer(bytes);
        tokenizer.ParseNext();
        const auto& token = tokenizer.CurrentToken();
        switch (token.GetType()) {
            case NKson::ETokenType::String:
                return TString(token.GetStringValue());
            case NKson::ETokenType::Int64:
                return ::ToString(token.GetInt64Value());
            case NKson::ETokenType::Uint64:
                return ::ToString(token.GetUint64Value());
            case NKson::ETokenType::Double:
                return ::ToString(token.GetDoubleValue());
            case NKson::ETokenType::Boolean:
                return token.GetBooleanValue() ? "true" : "false";
            default:
                break;
        }
        TStringStream stream;
        NKson::TKsonWriter writer(&stream, NKson::EKsonFormat::Text, NKson::EKsonType::Node);
        NKson::ParseKsonStringBuffer(bytes, NKson::EKsonType::Node, &writer);
        writer.Flush();
        return stream.Str();
    } catch (const std::exception&) {
        return RenderRawBytes(bytes);
    }
}

void AppendError(TStringBuilderBase* builder, const TError& error, int indent)
{
    if (error.IsOK()) {
        builder->AppendString("OK");
        return;
    }
    AppendIndent(builder, indent);
    builder->AppendString(error.GetMessage());
    builder->AppendChar('\n');
    if (error.GetCode() != EErrorCode::Generic) {
        AppendAttribute(builder, "code", ::ToString(static_cast<int>(error.GetCode())), indent);
    }
    if (error.HasOriginAttributes()) {
        AppendAttribute(
            builder,
            "origin",
            Format("%v (pid %v, tid %llx, fid %llx)",
                error.GetHost(),
                error.GetPid(),
                static_cast<unsigned long long>(error.GetTid()),
                static_cast<unsigned long long>(error.GetFid())),
            indent);
    }
    if (error.HasDatetime()) {
        AppendAttribute(builder, "datetime", Format("%v", error.GetDatetime()), indent);
    }
    for (const auto& [key, value] : error.Attributes().ListPairs()) {
        AppendAttribute(builder, key, RenderAttributeValue(value), indent);
    }
    for (const auto& inner : error.InnerErrors()) {
        builder->AppendChar('\n');
        AppendError(builder, inner, indent + 2);
    }
}

} // namespace

TString ToString(const TError& error)
{
    TStringBuilder builder;
    AppendError(&builder, error, 0);
    return builder.Flush();
}

void FormatValue(TStringBuilderBase* builder, const TError& error, TStringBuf /*spec*/)
{
    AppendError(builder, error, 0);
}

////////////////////////////////////////////////////////////////////////////////

namespace {

void SerializeInnerErrors(const TError& error, NKson::IKsonConsumer* consumer, int depth)
{
    if (depth >= ErrorSerializationDepthLimit) {
        return;
    }
    consumer->OnKeyedItem("inner_errors");
    consumer->OnBeginList();
    for (const auto& inner : error.InnerErrors()) {
        if (depth < ErrorSerializationDepthLimit - 1) {
            consumer->OnListItem();
            Serialize(inner, consumer, nullptr, depth + 1);
        } else {
            ZR_VERIFY(depth == ErrorSerializationDepthLimit - 1);
            // The subtree below the limit is laid out flat, parents before children.
            TraverseError(
                inner,
                [&] (const TError& descendant, int descendantDepth) {
                    consumer->OnListItem();
                    Serialize(descendant, consumer, nullptr, descendantDepth);
                },
                depth + 1);
        }
    }
    consumer->OnEndList();
}

} // namespace

void Serialize(
    const TError& error,
    NKson::IKsonConsumer* consumer,
    const std::function<void(NKson::IKsonConsumer*)>* valueProducer,
    int depth)
{
    consumer->OnBeginMap();

    consumer->OnKeyedItem("code");
    consumer->OnInt64Scalar(static_cast<int>(error.GetCode()));

    consumer->OnKeyedItem("message");
    consumer->OnStringScalar(error.GetMessage());

    consumer->OnKeyedItem("attributes");
    consumer->OnBeginMap();
    if (error.HasOriginAttributes()) {
        consumer->OnKeyedItem("host");
        consumer->OnStringScalar(error.GetHost());
        consumer->OnKeyedItem("pid");
        consumer->OnInt64Scalar(error.GetPid());
        consumer->OnKeyedItem("tid");
        consumer->OnUint64Scalar(error.GetTid());
        consumer->OnKeyedItem("fid");
        consumer->OnUint64Scalar(error.GetFid());
    }
    if (error.HasDatetime()) {
        consumer->OnKeyedItem("datetime");
        consumer->OnStringScalar(error.GetDatetime().ToString());
    }
    if (error.HasTracingAttributes()) {
        consumer->OnKeyedItem("trace_id");
        consumer->OnStringScalar(ToString(error.GetTraceId()));
        consumer->OnKeyedItem("span_id");
        consumer->OnUint64Scalar(error.GetSpanId());
    }
    if (depth > ErrorSerializationDepthLimit) {
        consumer->OnKeyedItem("original_error_depth");
        consumer->OnInt64Scalar(depth);
    }
    for (const auto& [key, value] : error.Attributes().ListPairs()) {
        consumer->OnKeyedItem(key);
        consumer->OnRaw(value, NKson::EKsonType::Node);
    }
    consumer->OnEndMap();

    if (!error.InnerErrors().empty()) {
        SerializeInnerErrors(error, consumer, depth);
    }

    if (valueProducer) {
        consumer->OnKeyedItem("value");
        (*valueProducer)(consumer);
    }

    consumer->OnEndMap();
}

////////////////////////////////////////////////////////////////////////////////

const char* TErrorException::what() const noexcept
{
    if (CachedWhat_.empty()) {
        CachedWhat_ = ToString(Error_);
    }
    return CachedWhat_.c_str();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
