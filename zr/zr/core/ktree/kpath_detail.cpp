/*
 * Supplies the default behaviour for services addressed by a path: resolving it, dispatching a
 * request, splitting verbs by path form and logging the exchange. Invoke wraps DoInvoke, and
 * whatever a handler throws there becomes the error reply, so handlers reply only on success. A
 * verb thunk decodes the request into a typed context, then picks the self, recursive or attribute
 * handler from the target path stored in the request header extension. Handlers that are not
 * overridden mostly throw, while the Exists ones answer with a fixed value. Text gathered through
 * SetRequestInfo and SetResponseInfo accompanies the request and response log lines.
 */
#include "kpath_detail.h"

#include "exception_helpers.h"

#include <zr/zr/core/kpath/tokenizer.h>
#include <zr/zr/core/misc/error.h>

#include <library/cpp/zr/logging/logger.h>
#include <library/cpp/zr/string/string_builder.h>

namespace NZR::NKTree {

using namespace NRpc;
using NKPath::ETokenType;
using NKPath::TTokenizer;

////////////////////////////////////////////////////////////////////////////////

const TFuture<NKson::TKsonString> NoneKsonFuture = MakeFuture(NKson::TKsonString());

TString GetRequestTargetKPath(const NRpc::NProto::TRequestHeader& header)
{
    // If the header lacks the extension, protobuf hands back its default instance, so the result
    // is the field's default rather than a failure.
    return TString(header.GetExtension(NProto::TKPathHeaderExt::kpath_header_ext).target_path());
}

// Falls back to the current target path when no original one was recorded, so the two getters
// differ only after some code has filled in original_target_path.
TString GetOriginalRequestTargetKPath(const NRpc::NProto::TRequestHeader& header)
{
    const auto& ext = header.GetExtension(NProto::TKPathHeaderExt::kpath_header_ext);
    return TString(ext.has_original_target_path() ? ext.original_target_path() : ext.target_path());
}

void SetRequestTargetKPath(NRpc::NProto::TRequestHeader* header, TString path)
{
    // Leaves original_target_path alone. If a header has none, GetOriginalRequestTargetKPath will
    // report the new path from here on, so a caller that needs the old one must record it first.
    header->MutableExtension(NProto::TKPathHeaderExt::kpath_header_ext)->set_target_path(std::move(path));
}

////////////////////////////////////////////////////////////////////////////////

IKPathService::TResolveResult TKPathServiceBase::Resolve(const TString& path, const IServiceContextPtr& context)
{
    TTokenizer tokenizer(path);
    tokenizer.Advance();
    // The ampersand is optional and does not affect the choice of branch: "&/@x" and "/@x" both go
    // to ResolveAttributes.
    tokenizer.Skip(ETokenType::Ampersand);
    if (tokenizer.GetType() == ETokenType::EndOfStream) {
        return ResolveSelf(TString(tokenizer.GetSuffix()), context);
    }

    tokenizer.Expect(ETokenType::Slash);
    if (tokenizer.Advance() == ETokenType::At) {
        return ResolveAttributes(TString(tokenizer.GetSuffix()), context);
    }
    // Passes GetInput rather than GetSuffix because the current token is already the start of the
    // child step. The suffix would drop it, whereas in the attribute branch dropping the "@" is
    // what is wanted.
    return ResolveRecursive(TString(tokenizer.GetInput()), context);
}

// Turns exceptions into replies. A successful handler must reply through the context itself, since
// nothing is sent here when no error was caught.
void TKPathServiceBase::Invoke(const IServiceContextPtr& context)
{
    TError error;
    try {
        // Sits inside the try so that a throwing hook rejects the request: DoInvoke is then
        // skipped and the exception becomes the reply.
        BeforeInvoke(context);
        if (!DoInvoke(context)) {
            // A false result means no handler recognised the method. Throwing here sends that case
            // down the same path as a handler failure.
            ThrowMethodNotSupported(context->GetMethod());
        }
    } catch (const std::exception& ex) {
        error = TError(ex);
    }

    // Runs after failures as well as successes, and before the error reply goes out, so work begun
    // in BeforeInvoke can be undone here in both cases.
    AfterInvoke(context);

    if (!error.IsOK()) {
        context->Reply(error);
    }
}

bool TKPathServiceBase::ShouldHideAttributes() const
{
    return false;
}

void TKPathServiceBase::DoWriteAttributesFragment(
    NKson::IAsyncKsonConsumer* /*consumer*/,
    const std::optional<std::vector<TString>>& /*attributeKeys*/,
    bool /*stable*/) const
{ }

void TKPathServiceBase::BeforeInvoke(const IServiceContextPtr& /*context*/)
{ }

bool TKPathServiceBase::DoInvoke(const IServiceContextPtr& /*context*/)
{
    // Claims no method, so a service that does not override this answers each request with the
    // "method not supported" error raised in Invoke.
    return false;
}

void TKPathServiceBase::AfterInvoke(const IServiceContextPtr& /*context*/)
{ }

IKPathService::TResolveResult TKPathServiceBase::ResolveSelf(const TString& path, const IServiceContextPtr& /*context*/)
{
    // Resolution stops at this service, with the given path as the part left for the verb to
    // interpret.
    return TResolveResultHere{path};
}

IKPathService::TResolveResult TKPathServiceBase::ResolveAttributes(
    const TString& /*path*/,
    const IServiceContextPtr& /*context*/)
{
    // Together with ResolveRecursive this makes the base a leaf: only paths that end at the object
    // itself resolve until a subclass overrides them.
    THROW_ERROR_EXCEPTION("Object cannot have attributes");
}

IKPathService::TResolveResult TKPathServiceBase::ResolveRecursive(
    const TString& /*path*/,
    const IServiceContextPtr& /*context*/)
{
    THROW_ERROR_EXCEPTION("Object cannot have children");
}

////////////////////////////////////////////////////////////////////////////////

namespace {

// The shape of the path left after resolution, which decides the handler a verb calls.
enum class EVerbForm
{
    Self,
    Recursive,
    Attribute,
    // The remainder does not start with "/" (Exists answers false for it).
    Invalid,
};

struct TVerbTarget
{
    EVerbForm Form;
    // What remains for the handler to parse; empty for Self and Invalid.
    TString Path;
};

// Classifies the remaining path. "" gives Self, "/@x" gives Attribute with "x", and "/x" gives
// Recursive with "x". With throwOnInvalid set, Invalid is never returned, because the tokenizer
// throws instead.
TVerbTarget ParseVerbTarget(const TString& targetPath, bool throwOnInvalid)
{
    TTokenizer tokenizer(targetPath);
    // Checked before the ampersand is skipped, so only an empty path counts as Self. A lone "&"
    // goes on to the slash test and ends up as invalid, unlike in Resolve, where it means the
    // object itself.
    if (tokenizer.Advance() == ETokenType::EndOfStream) {
        return {EVerbForm::Self, {}};
    }
    tokenizer.Skip(ETokenType::Ampersand);
    if (tokenizer.GetType() != ETokenType::Slash) {
        if (!throwOnInvalid) {
            return {EVerbForm::Invalid, {}};
        }
        tokenizer.ThrowUnexpected();
    }
    if (tokenizer.Advance() == ETokenType::At) {
        return {EVerbForm::Attribute, TString(tokenizer.GetSuffix())};
    }
    return {EVerbForm::Recursive, TString(tokenizer.GetInput())};
}

//! Makes the typed context, decodes the request and calls the verb entry; a request that
//! does not decode has been answered by the typed context.
template <class TTypedContext, class TEntry>
void RunThunk(const IServiceContextPtr& context, const THandlerInvocationOptions& options, TEntry entry)
{
    auto typedContext = New<TTypedContext>(context, options);
    if (!typedContext->DeserializeRequest()) {
        return;
    }
    // The message pointers refer to storage inside the typed context. A handler that finishes its
    // work later has to hold its own reference to that context, or both pointers dangle.
    entry(&typedContext->Request().Message(), &typedContext->Response().Message(), typedContext);
}

// A template because each verb has its own typed context class; only GetMethod is needed from it.
// The resolve type tells the client which path form was refused.
template <class TContext>
void ThrowFormNotSupported(const TContext& context, TStringBuf resolveType)
{
    ThrowMethodNotSupported(context->GetMethod(), TString(resolveType));
}

} // namespace

// Generates a verb's thunk, its dispatcher and three handlers that throw, so a subclass overrides
// just the forms it supports. The default branch stands for Recursive alone, as parsing with
// throwOnInvalid set cannot yield Invalid.
#define ZR_DETAIL_DEFINE_SUPPORTS_VERB(verb) \
    void TSupports##verb::verb##Thunk(const IServiceContextPtr& context, const THandlerInvocationOptions& options) \
    { \
        RunThunk<TCtx##verb>(context, options, [this](auto* request, auto* response, const auto& typedContext) { \
            verb(request, response, typedContext); \
        }); \
    } \
\
    void TSupports##verb::verb(TReq##verb* request, TRsp##verb* response, const TCtx##verb##Ptr& context) \
    { \
        auto target = ParseVerbTarget(GetRequestTargetKPath(context->RequestHeader()), /*throwOnInvalid*/ true); \
        switch (target.Form) { \
            case EVerbForm::Self: \
                verb##Self(request, response, context); \
                break; \
            case EVerbForm::Attribute: \
                verb##Attribute(target.Path, request, response, context); \
                break; \
            default: \
                verb##Recursive(target.Path, request, response, context); \
                break; \
        } \
    } \
\
    void TSupports##verb::verb##Self(TReq##verb* /*request*/, TRsp##verb* /*response*/, const TCtx##verb##Ptr& context) \
    { \
        ThrowFormNotSupported(context, "self"); \
    } \
\
    void TSupports##verb::verb##Recursive( \
        const TString& /*path*/, \
        TReq##verb* /*request*/, \
        TRsp##verb* /*response*/, \
        const TCtx##verb##Ptr& context) \
    { \
        ThrowFormNotSupported(context, "recursive"); \
    } \
\
    void TSupports##verb::verb##Attribute( \
        const TString& /*path*/, \
        TReq##verb* /*request*/, \
        TRsp##verb* /*response*/, \
        const TCtx##verb##Ptr& context) \
    { \
        ThrowFormNotSupported(context, "attribute"); \
    }

// Exists is written out by hand further down because its handlers answer instead of throwing, and
// it needs a branch for Invalid.
ZR_DETAIL_DEFINE_SUPPORTS_VERB(GetKey)
ZR_DETAIL_DEFINE_SUPPORTS_VERB(Get)
ZR_DETAIL_DEFINE_SUPPORTS_VERB(Set)
ZR_DETAIL_DEFINE_SUPPORTS_VERB(List)
ZR_DETAIL_DEFINE_SUPPORTS_VERB(Remove)

#undef ZR_DETAIL_DEFINE_SUPPORTS_VERB

////////////////////////////////////////////////////////////////////////////////

void TSupportsExistsBase::Reply(const TCtxExistsPtr& context, bool value)
{
    // The value has to be in the message before Reply is called, since that call completes the
    // response.
    context->Response().Message().set_value(value);
    context->SetResponseInfo("Result: %v", value);
    context->Reply();
}

void TSupportsExists::ExistsThunk(const IServiceContextPtr& context, const THandlerInvocationOptions& options)
{
    RunThunk<TCtxExists>(context, options, [this](auto* request, auto* response, const auto& typedContext) {
        Exists(request, response, typedContext);
    });
}

void TSupportsExists::Exists(TReqExists* request, TRspExists* response, const TCtxExistsPtr& context)
{
    // Asking whether something exists at a malformed path is answered with false rather than an
    // error, hence the non-throwing parse.
    auto target = ParseVerbTarget(GetRequestTargetKPath(context->RequestHeader()), /*throwOnInvalid*/ false);
    switch (target.Form) {
        case EVerbForm::Self:
            ExistsSelf(request, response, context);
            break;
        case EVerbForm::Attribute:
            ExistsAttribute(target.Path, request, response, context);
            break;
        case EVerbForm::Recursive:
            ExistsRecursive(target.Path, request, response, context);
            break;
        case EVerbForm::Invalid:
            Reply(context, false);
            break;
    }
}

void TSupportsExists::ExistsSelf(TReqExists* /*request*/, TRspExists* /*response*/, const TCtxExistsPtr& context)
{
    context->SetRequestInfo();
    // Having reached this service through resolution already proves that the object exists.
    Reply(context, true);
}

void TSupportsExists::ExistsRecursive(
    const TString& /*path*/,
    TReqExists* /*request*/,
    TRspExists* /*response*/,
    const TCtxExistsPtr& context)
{
    context->SetRequestInfo();
    // Without an override the object has no known children, so nothing below it can exist.
    // Attributes are treated the same way.
    Reply(context, false);
}

void TSupportsExists::ExistsAttribute(
    const TString& /*path*/,
    TReqExists* /*request*/,
    TRspExists* /*response*/,
    const TCtxExistsPtr& context)
{
    context->SetRequestInfo();
    Reply(context, false);
}

////////////////////////////////////////////////////////////////////////////////

void TSupportsMultisetAttributes::MultisetThunk(
    const IServiceContextPtr& context,
    const THandlerInvocationOptions& options)
{
    RunThunk<TCtxMultiset>(context, options, [this](auto* request, auto* response, const auto& typedContext) {
        Multiset(request, response, typedContext);
    });
}

void TSupportsMultisetAttributes::MultisetAttributesThunk(
    const IServiceContextPtr& context,
    const THandlerInvocationOptions& options)
{
    RunThunk<TCtxMultisetAttributes>(context, options, [this](auto* request, auto* response, const auto& typedContext) {
        MultisetAttributes(request, response, typedContext);
    });
}

void TSupportsMultisetAttributes::Multiset(
    TReqMultiset* request,
    TRspMultiset* /*response*/,
    const TCtxMultisetPtr& context)
{
    context->SetRequestInfo("KeyCount: %v", request->subrequests_size());

    // Rewrites the generic key/value request as an attribute request so that both verbs share
    // DoSetAttributes. Keys and values are copied, and the incoming request stays unchanged.
    TReqMultisetAttributes attributesRequest;
    for (const auto& subrequest : request->subrequests()) {
        auto* attributeSubrequest = attributesRequest.add_subrequests();
        attributeSubrequest->set_attribute(subrequest.key());
        attributeSubrequest->set_value(subrequest.value());
    }
    TRspMultisetAttributes attributesResponse;

    // Must precede Reply: if setting throws, no success has been sent and the exception can still
    // become the error reply. The attribute response is a local that is dropped afterwards.
    DoSetAttributes(GetRequestTargetKPath(context->RequestHeader()), &attributesRequest, &attributesResponse);
    context->Reply();
}

void TSupportsMultisetAttributes::MultisetAttributes(
    TReqMultisetAttributes* request,
    TRspMultisetAttributes* response,
    const TCtxMultisetAttributesPtr& context)
{
    context->SetRequestInfo("KeyCount: %v", request->subrequests_size());
    DoSetAttributes(GetRequestTargetKPath(context->RequestHeader()), request, response);
    context->Reply();
}

void TSupportsMultisetAttributes::SetAttributes(
    const TString& /*path*/,
    TReqMultisetAttributes* /*request*/,
    TRspMultisetAttributes* /*response*/)
{
    // Reached by both multiset verbs, but only after the path has passed the check in
    // DoSetAttributes.
    ThrowMethodNotSupported("MultisetAttributes", TString("attributes"));
}

// Accepts only paths that point at attributes, with an optional leading ampersand. For "/@a" the
// override of SetAttributes receives "a"; for "/a" the tokenizer throws before any attribute is
// touched.
void TSupportsMultisetAttributes::DoSetAttributes(
    const TString& path,
    TReqMultisetAttributes* request,
    TRspMultisetAttributes* response)
{
    TTokenizer tokenizer(path);
    tokenizer.Advance();
    tokenizer.Skip(ETokenType::Ampersand);
    tokenizer.Expect(ETokenType::Slash);
    if (tokenizer.Advance() != ETokenType::At) {
        tokenizer.ThrowUnexpected();
    }
    SetAttributes(TString(tokenizer.GetSuffix()), request, response);
}

////////////////////////////////////////////////////////////////////////////////

void TSupportsPermissions::ValidatePermission(
    EPermissionCheckScope /*scope*/,
    EPermission /*permission*/,
    const TString& /*user*/)
{ }

TSupportsPermissions::TCachingPermissionValidator::TCachingPermissionValidator(
    TSupportsPermissions* service,
    EPermissionCheckScope scope)
    : Service_(service)
    , Scope_(scope)
{ }

void TSupportsPermissions::TCachingPermissionValidator::Validate(EPermission permission, const TString& subject)
{
    // Each subject has its own mask of permissions already checked. For a known subject emplace
    // inserts nothing and returns the existing entry, so earlier results are kept.
    auto& validated = Validated_.emplace(subject, EPermission::None).first->second;
    if (None(validated & permission)) {
        Service_->ValidatePermission(Scope_, permission, subject);
        // Recorded only once validation has returned. A throwing check leaves the mask as it was,
        // and the next call asks the service again.
        validated |= permission;
    }
}

////////////////////////////////////////////////////////////////////////////////

TKPathServiceContext::TKPathServiceContext(
    TSharedRefArray requestMessage,
    NLogging::TLogger logger,
    NLogging::ELogLevel logLevel)
    : TServiceContextBase(std::move(requestMessage), std::move(logger), logLevel)
{ }

// Looks the extension up once and keeps a pointer into the request header. The extension must be
// in place before the first call: if it is absent, the cached pointer refers to protobuf's default
// instance and would miss one added later.
const NProto::TKPathHeaderExt& TKPathServiceContext::GetKPathExt()
{
    if (!KPathExt_) {
        KPathExt_ = &RequestHeader_->GetExtension(NProto::TKPathHeaderExt::kpath_header_ext);
    }
    return *KPathExt_;
}

void TKPathServiceContext::DoReply()
{ }

namespace {

//! Joins the pieces after the first with ", ".
class TDelimitedPieces
{
public:
    explicit TDelimitedPieces(TStringBuilderBase* builder)
        : Builder_(builder)
    { }

    // Formats straight into the shared builder, writing the separator first when a piece came
    // before.
    template <class... TArgs>
    void Append(const char* format, TArgs&&... args)
    {
        Delimit();
        Format(Builder_, TStringBuf(format), std::forward<TArgs>(args)...);
    }

    // Copies the text verbatim, so percent signs in caller-supplied info are not read as format
    // directives. Empty text still counts as a piece and gets its separator.
    void AppendString(TStringBuf text)
    {
        Delimit();
        Builder_->AppendString(text);
    }

private:
    // Not owned; the builder must outlive this object.
    TStringBuilderBase* const Builder_;
    // Tracks pieces added through this object, not the builder's content, which is why the "<- "
    // prefix written earlier is not followed by a comma.
    bool First_ = true;

    void Delimit()
    {
        if (!First_) {
            Builder_->AppendString(TStringBuf(", "));
        }
        First_ = false;
    }
};

bool IsNullGuid(TGuid guid)
{
    return guid.Parts64[0] == 0 && guid.Parts64[1] == 0;
}

} // namespace

void TKPathServiceContext::LogRequest()
{
    const auto& ext = GetKPathExt();

    TStringBuilder builder;
    Format(&builder, "%v.%v %v <- ", GetService(), GetMethod(), TStringBuf(ext.target_path()));

    TDelimitedPieces pieces(&builder);
    // Null identifiers are left out, so a line without RequestId means the request carried none.
    if (!IsNullGuid(RequestId_)) {
        pieces.Append("RequestId: %v", RequestId_);
    }
    pieces.Append("Mutating: %v", ext.mutating());
    auto mutationId = GetMutationId();
    if (!IsNullGuid(mutationId)) {
        pieces.Append("MutationId: %v", mutationId);
    }
    if (RequestHeader_->has_user()) {
        pieces.Append("User: %v", TStringBuf(RequestHeader_->user()));
    }
    pieces.Append("Retry: %v", IsRetry());
    for (const auto& info : RequestInfos_) {
        pieces.AppendString(info);
    }

    auto text = builder.Flush();
    // The same text goes to the trace tag and the log, which lets the two be matched.
    NTracing::AnnotateTraceContext([&](NTracing::TTraceContext* traceContext) {
        traceContext->AddTag(RequestInfoAnnotation, text);
    });
    // Passed as an argument rather than as the format, because the path, user or info may contain
    // percent signs.
    ZR_LOG_DEBUG(Logger_, "%v", text);

    // Started last, so the wall time reported by LogResponse excludes the cost of building and
    // writing the request line.
    WallTimer_.emplace();
}

void TKPathServiceContext::LogResponse()
{
    const auto& ext = GetKPathExt();

    TStringBuilder builder;
    Format(&builder, "%v.%v %v -> ", GetService(), GetMethod(), TStringBuf(ext.target_path()));

    TDelimitedPieces pieces(&builder);
    if (!IsNullGuid(RequestId_)) {
        pieces.Append("RequestId: %v", RequestId_);
    }
    pieces.Append("Mutating: %v", ext.mutating());
    if (RequestHeader_->has_user()) {
        pieces.Append("User: %v", TStringBuf(RequestHeader_->user()));
    }
    for (const auto& info : ResponseInfos_) {
        pieces.AppendString(info);
    }
    // The timer is empty unless LogRequest ran earlier, in which case the response line simply has
    // no WallTime.
    if (WallTimer_) {
        pieces.Append("WallTime: %v", WallTimer_->GetElapsedTime());
    }
    // Written for successful replies too, so the outcome is always the last piece of the line.
    pieces.Append("Error: %v", Error_);

    auto text = builder.Flush();
    NTracing::AnnotateTraceContext([&](NTracing::TTraceContext* traceContext) {
        traceContext->AddTag(ResponseInfoAnnotation, text);
    });
    ZR_LOG_DEBUG(Logger_, "%v", text);
}

NRpc::IServiceContextPtr CreateKPathContext(
    TSharedRefArray requestMessage,
    NLogging::TLogger logger,
    NLogging::ELogLevel logLevel)
{
    // Has to come before the move below, which hands the message over to the context.
    ZR_ASSERT(requestMessage);
    return New<TKPathServiceContext>(std::move(requestMessage), std::move(logger), logLevel);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
