#pragma once

// The service side of KPath: TKPathServiceBase splits a path into the service itself
// ("self"), its attributes ("/@...") or something below it ("/..."), and runs a verb
// request inside hooks that turn every failure into the context's error reply. The
// verb mixins (TSupportsGet and its siblings) pick the self, recursive or attribute
// handler from the request's remaining target path; their defaults refuse with
// NoSuchMethod (Exists answers instead). Each mixin's thunk makes the typed context of
// its verb, decodes the request and calls the verb entry with the request and response
// messages the typed context holds.
//
// TKPathServiceContext is the request context of in-process KPath requests: the base
// context plus a Debug log line for the request and one for the reply:
//
//   auto context = CreateKPathContext(requestMessage, logger, ELogLevel::Debug);
//   auto response = context->GetAsyncResponseMessage();
//   service->Invoke(context);   // in-memory nodes reply inside the call
//
// Services and mixins keep no state; a context belongs to one request.

#include "kpath_service.h"
#include "permission.h"

#include <zr/zr/core/actions/future.h>
#include <zr/zr/core/misc/wall_timer.h>
#include <zr/zr/core/rpc/server_detail.h>
#include <zr/zr/core/rpc/typed_service_context.h>

#include <zr/zr_proto/zr/core/ktree/proto/kpath.pb.h>

#include <library/cpp/zr/kson_string/string.h>

#include <util/generic/hash.h>

#include <optional>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! Already set to a null KSON string: the value of an attribute that was not found.
extern const TFuture<NKson::TKsonString> NoneKsonFuture;

//! The target path of the header's KPath extension; empty without the extension.
TString GetRequestTargetKPath(const NRpc::NProto::TRequestHeader& header);
//! The original target path when present, else the target path.
TString GetOriginalRequestTargetKPath(const NRpc::NProto::TRequestHeader& header);
//! Creates the extension when absent; other fields stay.
void SetRequestTargetKPath(NRpc::NProto::TRequestHeader* header, TString path);

////////////////////////////////////////////////////////////////////////////////

class TKPathServiceBase
    : public virtual IKPathService
{
public:
    TResolveResult Resolve(const TString& path, const NRpc::IServiceContextPtr& context) override;
    void Invoke(const NRpc::IServiceContextPtr& context) override;

    bool ShouldHideAttributes() const override;

protected:
    void DoWriteAttributesFragment(
        NKson::IAsyncKsonConsumer* consumer,
        const std::optional<std::vector<TString>>& attributeKeys,
        bool stable) const override;

    virtual void BeforeInvoke(const NRpc::IServiceContextPtr& context);
    //! True when the method was recognised (its handler ran, or threw).
    virtual bool DoInvoke(const NRpc::IServiceContextPtr& context);
    virtual void AfterInvoke(const NRpc::IServiceContextPtr& context);

    virtual TResolveResult ResolveSelf(const TString& path, const NRpc::IServiceContextPtr& context);
    //! Fails with "Object cannot have attributes".
    virtual TResolveResult ResolveAttributes(const TString& path, const NRpc::IServiceContextPtr& context);
    //! Fails with "Object cannot have children".
    virtual TResolveResult ResolveRecursive(const TString& path, const NRpc::IServiceContextPtr& context);
};

////////////////////////////////////////////////////////////////////////////////

// One mixin per verb. The entry reads the target path of the request header: empty ->
// the self handler; "/@" + rest (after one optional "&") -> the attribute handler with
// rest; "/" + rest -> the recursive handler with rest; anything else is the tokenizer's
// unexpected-token error.
#define ZR_DETAIL_DECLARE_SUPPORTS_VERB(verb) \
    class TSupports##verb \
        : public virtual TRefCounted \
    { \
    public: \
        using TReq##verb = NProto::TReq##verb; \
        using TRsp##verb = NProto::TRsp##verb; \
        using TCtx##verb = NRpc::TTypedServiceContext<NProto::TReq##verb, NProto::TRsp##verb>; \
        using TCtx##verb##Ptr = TIntrusivePtr<TCtx##verb>; \
\
        void verb##Thunk(const NRpc::IServiceContextPtr& context, const NRpc::THandlerInvocationOptions& options); \
        void verb(TReq##verb* request, TRsp##verb* response, const TCtx##verb##Ptr& context); \
\
    protected: \
        virtual void verb##Self(TReq##verb* request, TRsp##verb* response, const TCtx##verb##Ptr& context); \
        virtual void verb##Recursive( \
            const TString& path, \
            TReq##verb* request, \
            TRsp##verb* response, \
            const TCtx##verb##Ptr& context); \
        virtual void verb##Attribute( \
            const TString& path, \
            TReq##verb* request, \
            TRsp##verb* response, \
            const TCtx##verb##Ptr& context); \
    };

ZR_DETAIL_DECLARE_SUPPORTS_VERB(GetKey)
ZR_DETAIL_DECLARE_SUPPORTS_VERB(Get)
ZR_DETAIL_DECLARE_SUPPORTS_VERB(Set)
ZR_DETAIL_DECLARE_SUPPORTS_VERB(List)
ZR_DETAIL_DECLARE_SUPPORTS_VERB(Remove)

#undef ZR_DETAIL_DECLARE_SUPPORTS_VERB

class TSupportsExistsBase
    : public virtual TRefCounted
{
public:
    using TReqExists = NProto::TReqExists;
    using TRspExists = NProto::TRspExists;
    using TCtxExists = NRpc::TTypedServiceContext<NProto::TReqExists, NProto::TRspExists>;
    using TCtxExistsPtr = TIntrusivePtr<TCtxExists>;

protected:
    //! Sets `value`, records "Result: %v" and replies success.
    void Reply(const TCtxExistsPtr& context, bool value);
};

//! Exists answers instead of failing: true for the service, false below it, for its
//! attributes and for a remainder that does not start with "/".
class TSupportsExists
    : public TSupportsExistsBase
{
public:
    void ExistsThunk(const NRpc::IServiceContextPtr& context, const NRpc::THandlerInvocationOptions& options);
    void Exists(TReqExists* request, TRspExists* response, const TCtxExistsPtr& context);

protected:
    virtual void ExistsSelf(TReqExists* request, TRspExists* response, const TCtxExistsPtr& context);
    virtual void ExistsRecursive(
        const TString& path,
        TReqExists* request,
        TRspExists* response,
        const TCtxExistsPtr& context);
    virtual void ExistsAttribute(
        const TString& path,
        TReqExists* request,
        TRspExists* response,
        const TCtxExistsPtr& context);
};

//! Multiset and MultisetAttributes both end in SetAttributes below "/@".
class TSupportsMultisetAttributes
    : public virtual TRefCounted
{
public:
    using TReqMultiset = NProto::TReqMultiset;
    using TRspMultiset = NProto::TRspMultiset;
    using TCtxMultiset = NRpc::TTypedServiceContext<NProto::TReqMultiset, NProto::TRspMultiset>;
    using TCtxMultisetPtr = TIntrusivePtr<TCtxMultiset>;
    using TReqMultisetAttributes = NProto::TReqMultisetAttributes;
    using TRspMultisetAttributes = NProto::TRspMultisetAttributes;
    using TCtxMultisetAttributes =
        NRpc::TTypedServiceContext<NProto::TReqMultisetAttributes, NProto::TRspMultisetAttributes>;
    using TCtxMultisetAttributesPtr = TIntrusivePtr<TCtxMultisetAttributes>;

    void MultisetThunk(const NRpc::IServiceContextPtr& context, const NRpc::THandlerInvocationOptions& options);
    void MultisetAttributesThunk(
        const NRpc::IServiceContextPtr& context,
        const NRpc::THandlerInvocationOptions& options);

    void Multiset(TReqMultiset* request, TRspMultiset* response, const TCtxMultisetPtr& context);
    void MultisetAttributes(
        TReqMultisetAttributes* request,
        TRspMultisetAttributes* response,
        const TCtxMultisetAttributesPtr& context);

protected:
    //! Sets every attribute of the request below `path` (the text after "/@").
    virtual void SetAttributes(const TString& path, TReqMultisetAttributes* request, TRspMultisetAttributes* response);

private:
    void DoSetAttributes(const TString& path, TReqMultisetAttributes* request, TRspMultisetAttributes* response);
};

////////////////////////////////////////////////////////////////////////////////

class TSupportsPermissions
{
public:
    virtual ~TSupportsPermissions() = default;

    //! The default accepts every check.
    virtual void ValidatePermission(EPermissionCheckScope scope, EPermission permission, const TString& user = {});

    //! Asks the service once per subject and permission within one request.
    class TCachingPermissionValidator
    {
    public:
        //! The service is not owned and must outlive the validator.
        TCachingPermissionValidator(TSupportsPermissions* service, EPermissionCheckScope scope);

        void Validate(EPermission permission, const TString& subject);

    private:
        TSupportsPermissions* const Service_;
        const EPermissionCheckScope Scope_;
        THashMap<TString, EPermission> Validated_;
    };
};

////////////////////////////////////////////////////////////////////////////////

class TKPathServiceContext
    : public NRpc::TServiceContextBase
{
public:
    TKPathServiceContext(TSharedRefArray requestMessage, NLogging::TLogger logger, NLogging::ELogLevel logLevel);

    //! The header's KPath extension, or its default instance.
    const NProto::TKPathHeaderExt& GetKPathExt();

protected:
    void DoReply() override;
    void LogRequest() override;
    void LogResponse() override;

private:
    std::optional<NProfiling::TWallTimer> WallTimer_;
    const NProto::TKPathHeaderExt* KPathExt_ = nullptr;
};

//! The message must not be null and its request header must parse.
NRpc::IServiceContextPtr CreateKPathContext(
    TSharedRefArray requestMessage,
    NLogging::TLogger logger = {},
    NLogging::ELogLevel logLevel = NLogging::ELogLevel::Debug);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
