/*
 * Builds error values from a code, a system error or an exception, lets callers copy and edit
 * them, and renders them as text or KSON. The state sits behind a pointer that is null for a plain
 * OK, so accessors answer with defaults when it is null and mutators allocate it first. A failed
 * error made from a code and message records its host, time, thread and trace ids at that moment.
 * Inner errors form a tree, which the text form walks recursively and the KSON form nests to a
 * fixed depth and then flattens.
 */
#include "error.h"
#include "local_address.h"

#include <zr/zr/core/kson/parser.h>
#include <zr/zr/core/kson/tokenizer.h>
#include <zr/zr/core/kson/writer.h>
#include <zr/zr/core/tracing/trace_context.h>
#include <zr/zr/core/ktree/attributes.h>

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
    // The text is not empty, so errors made with this fallback still count as having origin
    // attributes.
    return "(unknown)";
}

} // namespace NNet

////////////////////////////////////////////////////////////////////////////////

namespace NKson {

// Lays out one marker byte followed by the raw bytes of the double in host byte order, nine bytes
// in all.
TKsonString ConvertToKsonString(double value)
{
    TString result(1, '\x03');
    char bytes[sizeof(double)];
    std::memcpy(bytes, &value, sizeof(value));
    result.append(bytes, sizeof(bytes));
    return TKsonString(result, EKsonType::Node);
}

TKsonString ConvertToKsonString(bool value)
{
    return TKsonString(TString(1, value ? '\x05' : '\x04'), EKsonType::Node);
}

} // namespace NKson

////////////////////////////////////////////////////////////////////////////////

namespace {

// The keys under which the forms carry the origin and tracing fields.
struct TSystemAttributeKeys
{
    const TString Host = "host";
    const TString Datetime = "datetime";
    const TString Pid = "pid";
    const TString Tid = "tid";
    const TString Fid = "fid";
    const TString TraceId = "trace_id";
    const TString SpanId = "span_id";
};

// Built on the first call, so it does not depend on static initialisation order. Serialize spells
// the same names as literals, so a key has to be renamed in both places.
const TSystemAttributeKeys& SystemAttributeKeys()
{
    static const TSystemAttributeKeys keys;
    return keys;
}

} // namespace

////////////////////////////////////////////////////////////////////////////////

class TErrorOr<void>::TImpl
{
public:
    TErrorCode Code_;
    TString Message_;
    // A view, not an owner: it points to the process-wide host name for an error made here, or
    // into HostHolder_ when the host came from attributes. Code that changes HostHolder_ must set
    // this again.
    TStringBuf Host_;
    TString HostHolder_;
    TInstant Datetime_;
    int Pid_ = 0;
    uint64_t Tid_ = NConcurrency::InvalidThreadId;
    uint64_t Fid_ = NConcurrency::InvalidFiberId;
    TGuid TraceId_;
    uint64_t SpanId_ = 0;
    NKTree::IAttributeDictionaryPtr Attributes_;
    std::vector<TError> InnerErrors_;

    TImpl() = default;

    // Host_ is left out of the initialisers because a plain copy of the view could point into the
    // other object's holder, which may die first.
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
        , Attributes_(other.Attributes_ ? other.Attributes_->Clone() : nullptr)
        , InnerErrors_(other.InnerErrors_)
    {
        // The host refers either to the process-wide name or to our own holder.
        Host_ = other.HostHolder_.empty() ? other.Host_ : TStringBuf(HostHolder_);
    }

    // Reads the calling thread's ids, so it has to run where the error arises. Without a current
    // trace context the trace id stays empty.
    void CaptureOriginAttributes()
    {
        Host_ = NNet::ReadLocalHostName();
        Datetime_ = TInstant::Now();
        Pid_ = GetPID();
        Tid_ = TThread::CurrentThreadId();
        Fid_ = NConcurrency::GetCurrentFiberId();
        if (const auto* traceContext = NTracing::GetCurrentTraceContext()) {
            TraceId_ = traceContext->GetTraceId();
            SpanId_ = traceContext->GetSpanId();
        }
    }

    void SetAttributes(NKTree::IAttributeDictionaryPtr attributes)
    {
        Attributes_ = std::move(attributes);
        ExtractSystemAttributes();
    }

    // Moves the fixed keys into fields so that they are not written twice: Serialize writes the
    // fields and then whatever the dictionary still holds. A missing key resets its field to the
    // default given here.
    void ExtractSystemAttributes()
    {
        if (!Attributes_) {
            return;
        }
        const auto& keys = SystemAttributeKeys();
        auto* attributes = Attributes_.Get();
        HostHolder_ = attributes->GetAndRemove<TString>(keys.Host, TString());
        Host_ = HostHolder_.empty() ? TStringBuf() : TStringBuf(HostHolder_);
        Datetime_ = attributes->GetAndRemove<TInstant>(keys.Datetime, TInstant());
        Pid_ = attributes->GetAndRemove<int>(keys.Pid, 0);
        Tid_ = attributes->GetAndRemove<uint64_t>(keys.Tid, 0);
        Fid_ = attributes->GetAndRemove<uint64_t>(keys.Fid, 0);
        // A value that is not a guid makes the first read throw and leaves the key in place, so
        // the handler can read it again as an integer: 7 becomes TGuid(7, 0). If that fails too,
        // the exception leaves this method and span_id stays in the dictionary.
        try {
            TraceId_ = attributes->GetAndRemove<TGuid>(keys.TraceId, TGuid());
        } catch (const std::exception&) {
            // Older writers sent the trace id as one unsigned integer: its first half.
            TraceId_ = TGuid(attributes->GetAndRemove<uint64_t>(keys.TraceId, 0), uint64_t(0));
        }
        SpanId_ = attributes->GetAndRemove<uint64_t>(keys.SpanId, 0);
    }
};

////////////////////////////////////////////////////////////////////////////////

TErrorOr<void>::TErrorOr() = default;
TErrorOr<void>::~TErrorOr() = default;

// Copying an OK error gives the plain null form: a message, attributes or inner errors attached to
// a zero code are dropped. Moving keeps them, as it hands over the pointer itself.
TErrorOr<void>::TErrorOr(const TError& other)
{
    if (!other.IsOK()) {
        Impl_ = std::make_unique<TImpl>(*other.Impl_);
    }
}

// The source is left with a null pointer and so reads as OK. The TImpl object stays where it is,
// so a Host_ view into HostHolder_ remains valid.
TErrorOr<void>::TErrorOr(TError&& other) noexcept
    : Impl_(std::move(other.Impl_))
{ }

// The copy is finished before the old state is released, so assigning one of this error's own
// inner errors works, and an exception during the copy leaves the target unchanged.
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

// A zero code still allocates the state and keeps the message, but records no origin, and the
// result reads as OK.
TErrorOr<void>::TErrorOr(TErrorCode code, TString message)
    : Impl_(std::make_unique<TImpl>())
{
    Impl_->Code_ = code;
    Impl_->Message_ = std::move(message);
    if (code != 0) {
        Impl_->CaptureOriginAttributes();
    }
}

// The dynamic type decides. A composite exception becomes a generic error with the converted inner
// exception below it. A TErrorException gives back the error it carries, with the origin that
// error already had. Other exceptions are reduced to their what() text, with the origin taken at
// this conversion.
TErrorOr<void>::TErrorOr(const std::exception& ex)
{
    if (const auto* composite = dynamic_cast<const TCompositeException*>(&ex)) {
        TError inner;
        try {
            // Rethrowing gives access to the object behind the exception_ptr. Its conversion calls
            // this constructor again, so nested composites become nested errors.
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

// Reads the last system error, so call it before another system call can overwrite that value.
TError TErrorOr<void>::FromSystem()
{
    return FromSystem(LastSystemError());
}

// Shifts the system code by 4200, for example 2 becomes 4202, and keeps the unshifted number under
// "errno". Zero gives code 4200, which is a failed error, not OK.
TError TErrorOr<void>::FromSystem(int error)
{
    return TError(4200 + error, TString(LastSystemErrorText(error)))
        << TErrorAttribute("errno", error);
}

// State can exist with a zero code, for instance when an error is constructed with code 0 and a
// message, so a null test alone would not do.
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

// A non-empty host stands for the whole origin: the text and KSON forms write pid, tid and fid
// only when this is true.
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

const NKTree::IAttributeDictionary& TErrorOr<void>::Attributes() const
{
    return Impl_ && Impl_->Attributes_ ? *Impl_->Attributes_ : NKTree::EmptyAttributes();
}

const std::vector<TError>& TErrorOr<void>::InnerErrors() const noexcept
{
    static const std::vector<TError> empty;
    return Impl_ ? Impl_->InnerErrors_ : empty;
}

// Changes the code alone: no origin is captured, and a zero code makes the error read as OK while
// the rest of its state stays.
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

NKTree::IAttributeDictionary* TErrorOr<void>::MutableAttributes()
{
    MakeMutable();
    if (!Impl_->Attributes_) {
        Impl_->Attributes_ = NKTree::CreateEphemeralAttributes();
    }
    return Impl_->Attributes_.Get();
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

void TErrorOr<void>::SetAttributes(NKTree::IAttributeDictionaryPtr attributes)
{
    MakeMutable();
    Impl_->SetAttributes(std::move(attributes));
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
    auto* dictionary = error.MutableAttributes();
    for (const auto& attribute : attributes) {
        dictionary->SetKson(attribute.Key, attribute.Value);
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

// Visits parents before children, in list order. If an error holds A and B, and A holds C, the
// callback gets the error at 0, A at 1, C at 2 and B at 1, for a starting depth of 0.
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
        // Without the cast, a byte above 0x7f could be a negative char and widen to more than two
        // hex digits.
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
        // Parses again from the start of the bytes, because the tokenizer has already consumed the
        // first token. If the parser throws midway, the partly filled stream is discarded and the
        // raw bytes are shown.
        TStringStream stream;
        NKson::TKsonWriter writer(&stream, NKson::EKsonFormat::Text, NKson::EKsonType::Node);
        NKson::ParseKsonStringBuffer(bytes, NKson::EKsonType::Node, &writer);
        writer.Flush();
        return stream.Str();
    } catch (const std::exception&) {
        return RenderRawBytes(bytes);
    }
}

// An OK error prints just the word, without indent or line break. Otherwise the message stands at
// the indent and its attributes four further in: 2 and 6 for a direct inner error, 4 and 8 one
// level deeper. The generic code is left out, and trace and span ids do not appear in this form.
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
        AppendAttribute(builder, key, RenderAttributeValue(value.AsStringBuf()), indent);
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

// With the limit of 16, an error at depth 14 nests its inner errors at 15. One at depth 15 puts
// its whole subtree into a single list: the direct inner errors count as depth 16 and their
// descendants as 17 and more.
void SerializeInnerErrors(const TError& error, NKson::IKsonConsumer* consumer, int depth)
{
    // An error reached through the flat list stops here, since that list already holds its
    // descendants and nesting them again would write them twice.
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
                [&](const TError& descendant, int descendantDepth) {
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
    // Direct entries of the flat list have depth 16, are in their proper place and get no tag. An
    // error moved up from depth 17 is marked with 17, so a reader can tell that its parent is not
    // the map around it.
    if (depth > ErrorSerializationDepthLimit) {
        consumer->OnKeyedItem("original_error_depth");
        consumer->OnInt64Scalar(depth);
    }
    for (const auto& [key, value] : error.Attributes().ListPairs()) {
        consumer->OnKeyedItem(key);
        // The stored value is already one encoded node, so it is passed on without decoding.
        consumer->OnRaw(value.AsStringBuf(), NKson::EKsonType::Node);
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
    // Empty means not rendered yet, because the rendered text is never empty: OK gives a word, and
    // another error gives at least a line break. Keeping the text in the exception lets the
    // returned pointer outlive this call.
    if (CachedWhat_.empty()) {
        CachedWhat_ = ToString(Error_);
    }
    return CachedWhat_.c_str();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
