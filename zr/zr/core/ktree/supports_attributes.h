#pragma once

// TSupportsAttributes: the attribute verbs of a KPath service, everything addressed by a
// path that starts with "/@". Two sources are joined: builtin attributes served by an
// ISystemAttributeProvider and custom attributes kept in an IAttributeDictionary; a
// service supplies either through GetBuiltinAttributeProvider / GetCustomAttributes
// (both null by default, fetched anew by every operation).
//
//   /@            the whole attribute map (Get, List, Exists, Set; Remove of it fails)
//   /@key         one attribute (its key escaped as a KPath literal)
//   /@key/inner   a place inside the attribute's value, served by running the verb on a
//                 temporary in-memory copy of the value (the stored value changes only
//                 when the verb succeeds there)
//   /@*           Remove of every custom attribute
//
// Single-attribute reads prefer the custom value; the combined dictionary prefers the
// builtin one for a builtin key. Changes are made synchronously and are not undone when a
// later step fails. Values that arrive in requests are checked to be exactly one KSON
// node before anything is stored. A service is used by one thread at a time.

#include "attributes.h"
#include "kpath_detail.h"
#include "system_attribute_provider.h"

#include <library/cpp/zr/kson/consumer.h>
#include <library/cpp/zr/kson_string/string.h>

#include <optional>
#include <vector>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TSupportsAttributes
    : public virtual TKPathServiceBase
    , public virtual TSupportsGet
    , public virtual TSupportsList
    , public virtual TSupportsSet
    , public virtual TSupportsMultisetAttributes
    , public virtual TSupportsRemove
    , public virtual TSupportsExists
    , public virtual TSupportsPermissions
{
public:
    TSupportsAttributes();
    ~TSupportsAttributes();

    //! Both sources as one dictionary; it lives as long as this service and checks no
    //! permission.
    IAttributeDictionary* GetCombinedAttributes();

protected:
    class TCombinedAttributeDictionary;

    //! The attribute verbs stay here with the path "/@" + `path`; GetKey and any other
    //! method fail with NoSuchMethod.
    TResolveResult ResolveAttributes(const TString& path, const NRpc::IServiceContextPtr& context) override;

    virtual IAttributeDictionary* GetCustomAttributes();
    virtual ISystemAttributeProvider* GetBuiltinAttributeProvider();

    //! Reply when the value is complete: at once for synchronous sources.
    void GetAttribute(const TString& path, TReqGet* request, TRspGet* response, const TCtxGetPtr& context) override;
    void ListAttribute(const TString& path, TReqList* request, TRspList* response, const TCtxListPtr& context) override;
    void ExistsAttribute(
        const TString& path,
        TReqExists* request,
        TRspExists* response,
        const TCtxExistsPtr& context) override;

    void SetAttribute(const TString& path, TReqSet* request, TRspSet* response, const TCtxSetPtr& context) override;
    void RemoveAttribute(
        const TString& path,
        TReqRemove* request,
        TRspRemove* response,
        const TCtxRemovePtr& context) override;
    //! Sets the subrequests in order; a failing one stops the loop, the earlier ones stay.
    void SetAttributes(const TString& path, TReqMultisetAttributes* request, TRspMultisetAttributes* response) override;

private:
    TIntrusivePtr<TCombinedAttributeDictionary> CombinedAttributes_;

    //! The custom value, else the builtin one; a null future when neither exists.
    TFuture<NKson::TKsonString> DoFindAttribute(TStringBuf key);
    TFuture<NKson::TKsonString> DoGetAttribute(
        const TString& path,
        const std::optional<std::vector<TString>>& attributeKeys);
    TFuture<NKson::TKsonString> DoListAttribute(const TString& path);
    TFuture<bool> DoExistsAttribute(const TString& path);
    bool GuardedGetBuiltinAttribute(TInternedAttributeKey key, NKson::IKsonConsumer* consumer);

    static NKson::TKsonString DoGetAttributeFragment(TStringBuf key, const TString& path, const NKson::TKsonString& value);
    static NKson::TKsonString DoListAttributeFragment(TStringBuf key, const TString& path, const NKson::TKsonString& value);
    static bool DoExistsAttributeFragment(
        TStringBuf key,
        const TString& path,
        const TErrorOr<NKson::TKsonString>& valueOrError);

    void DoSetAttribute(const TString& path, const NKson::TKsonString& value);
    void DoSetAttributeMap(const NKson::TKsonString& value, TCachingPermissionValidator* validator);
    void DoRemoveAttribute(const TString& path, bool force);
    bool GuardedSetBuiltinAttribute(TInternedAttributeKey key, const NKson::TKsonString& value);
    bool GuardedRemoveBuiltinAttribute(TInternedAttributeKey key);
    void ValidateAttributeKey(TStringBuf key) const;
    //! The permission that guards changes of custom attributes.
    EPermission GetCustomAttributeModifyPermission();
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
