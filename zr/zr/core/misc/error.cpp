#include "error.h"
#include "local_address.h"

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

namespace {

void WriteVarUint(TString* out, uint64_t value)
{
    while (value >= 0x80) {
        out->push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out->push_back(static_cast<char>(value));
}

uint64_t ZigZag(int64_t value)
{
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

} // namespace

TString ConvertToKsonString(int64_t value)
{
    TString result(1, '\x02');
    WriteVarUint(&result, ZigZag(value));
    return result;
}

TString ConvertToKsonString(uint64_t value)
{
    TString result(1, '\x06');
    WriteVarUint(&result, value);
    return result;
}

TString ConvertToKsonString(TStringBuf value)
{
    TString result(1, '\x01');
    WriteVarUint(&result, ZigZag(static_cast<int64_t>(value.size())));
    result.append(value.data(), value.size());
    return result;
}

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

bool ReadVarUint(TStringBuf* input, uint64_t* value)
{
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (input->empty()) {
            return false;
        }
        auto byte = static_cast<uint8_t>((*input)[0]);
        input->Skip(1);
        result |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            *value = result;
            return true;
        }
    }
    return false;
}

int64_t UnZigZag(uint64_t value)
{
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

// Decodes a whole value that is exactly one binary scalar; false otherwise.
bool DecodeKsonScalar(TStringBuf input, TKsonScalar* scalar)
{
    if (input.empty()) {
        return false;
    }
    char marker = input[0];
    input.Skip(1);
    uint64_t raw = 0;
    switch (marker) {
        case '\x01': {
            if (!ReadVarUint(&input, &raw)) {
                return false;
            }
            auto length = UnZigZag(raw);
            if (length < 0 || static_cast<uint64_t>(length) != input.size()) {
                return false;
            }
            scalar->Type = TKsonScalar::EType::String;
            scalar->String = TString(input);
            return true;
        }
        case '\x02':
            if (!ReadVarUint(&input, &raw) || !input.empty()) {
                return false;
            }
            scalar->Type = TKsonScalar::EType::Int64;
            scalar->Int64 = UnZigZag(raw);
            return true;
        case '\x06':
            if (!ReadVarUint(&input, &raw) || !input.empty()) {
                return false;
            }
            scalar->Type = TKsonScalar::EType::Uint64;
            scalar->Uint64 = raw;
            return true;
        case '\x03':
            if (input.size() != sizeof(double)) {
                return false;
            }
            scalar->Type = TKsonScalar::EType::Double;
            std::memcpy(&scalar->Double, input.data(), sizeof(double));
            return true;
        case '\x04':
        case '\x05':
            if (!input.empty()) {
                return false;
            }
            scalar->Type = TKsonScalar::EType::Boolean;
            scalar->Boolean = marker == '\x05';
            return true;
        default:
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

// Renders one attribute value; never throws for malformed bytes.
TString RenderAttributeValue(TStringBuf bytes)
{
    TKsonScalar scalar;
    if (DecodeKsonScalar(bytes, &scalar)) {
        switch (scalar.Type) {
            case TKsonScalar::EType::String:
                return scalar.String;
            case TKsonScalar::EType::Int64:
                return ::ToString(scalar.Int64);
            case TKsonScalar::EType::Uint64:
                return ::ToString(scalar.Uint64);
            case TKsonScalar::EType::Double:
                return ::ToString(scalar.Double);
            case TKsonScalar::EType::Boolean:
                return scalar.Boolean ? "true" : "false";
            case TKsonScalar::EType::None:
                break;
        }
    }
    if (bytes.empty()) {
        return "<empty>";
    }
    // Composite or foreign values: shown as their bytes, non-printable ones escaped.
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

const char* TErrorException::what() const noexcept
{
    if (CachedWhat_.empty()) {
        CachedWhat_ = ToString(Error_);
    }
    return CachedWhat_.c_str();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
