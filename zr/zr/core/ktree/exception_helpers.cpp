#include "exception_helpers.h"

#include <zr/zr/core/kpath/helpers.h>
#include <zr/zr/core/misc/error.h>

namespace NZR::NKTree {

using NKPath::ToKPathLiteral;

////////////////////////////////////////////////////////////////////////////////

namespace {

// The code the RPC layer gives to a verb no handler takes.
constexpr int NoSuchMethodErrorCode = 103;

} // namespace

void ThrowNoSuchAttribute(TStringBuf key)
{
    THROW_ERROR_EXCEPTION(EErrorCode::ResolveError, "Attribute %Qv is not found", ToKPathLiteral(key));
}

void ThrowNoSuchCustomAttribute(TStringBuf key)
{
    THROW_ERROR_EXCEPTION(EErrorCode::ResolveError, "Custom attribute %Qv is not found", ToKPathLiteral(key));
}

void ThrowNoSuchBuiltinAttribute(TStringBuf key)
{
    THROW_ERROR_EXCEPTION(EErrorCode::ResolveError, "Builtin attribute %Qv is not found", ToKPathLiteral(key));
}

void ThrowMethodNotSupported(TStringBuf method, const std::optional<TString>& resolveType)
{
    auto error = TError(NoSuchMethodErrorCode, "Method %v is not supported", method);
    if (resolveType) {
        error = std::move(error) << TErrorAttribute("resolve_type", *resolveType);
    }
    throw TErrorException() <<= std::move(error);
}

void ThrowCannotRemoveAttribute(TStringBuf key)
{
    THROW_ERROR_EXCEPTION(NZR::EErrorCode::Generic, "Attribute %Qv cannot be removed", ToKPathLiteral(key));
}

void ThrowCannotSetBuiltinAttribute(TStringBuf key)
{
    THROW_ERROR_EXCEPTION(NZR::EErrorCode::Generic, "Builtin attribute %Qv cannot be set", ToKPathLiteral(key));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
