/*
 * Builds and throws the tree model's errors. Helpers given a node describe it through GetNodePath,
 * and those given a key escape it through ToKPathLiteral. Failed lookups and wrong kinds carry
 * ResolveError, refused operations carry Generic, and an unsupported method has its own code.
 */
#include "exception_helpers.h"

#include "node.h"

#include <zr/zr/core/kpath/helpers.h>
#include <zr/zr/core/misc/error.h>

namespace NZR::NKTree {

using NKPath::ToKPathLiteral;

////////////////////////////////////////////////////////////////////////////////

namespace {

// The code the RPC layer gives to a verb no handler takes.
constexpr int NoSuchMethodErrorCode = 103;

// The root's path is empty and would leave a gap in the message, so it gets a fixed name; a path
// of /0 gives "Node /0".
TString GetNodePath(const IConstNodePtr& node)
{
    auto path = node->GetPath();
    return path.empty() ? TString("Root node") : Format("Node %v", path);
}

} // namespace

// Compares nothing itself: the caller has found the mismatch, and actualType is printed as passed,
// not read from the node.
void ThrowInvalidNodeType(const IConstNodePtr& node, ENodeType expectedType, ENodeType actualType)
{
    THROW_ERROR_EXCEPTION(
        EErrorCode::ResolveError,
        "%v has invalid type: expected %Qlv, actual %Qlv",
        GetNodePath(node),
        expectedType,
        actualType);
}

// Returns normally on a match; an empty set rejects every node. The text is only printed, never
// compared with the set, so the caller must keep the two in step.
void ValidateNodeType(
    const IConstNodePtr& node,
    const THashSet<ENodeType>& expectedTypes,
    const TString& typesString)
{
    if (!expectedTypes.contains(node->GetType())) {
        THROW_ERROR_EXCEPTION(
            EErrorCode::ResolveError,
            "%v has invalid type: expected one of %v, actual %Qlv",
            GetNodePath(node),
            typesString,
            node->GetType());
    }
}

void ThrowNoSuchChildKey(const IConstNodePtr& node, TStringBuf key)
{
    THROW_ERROR_EXCEPTION(
        EErrorCode::ResolveError,
        "%v has no child with key %Qv",
        GetNodePath(node),
        ToKPathLiteral(key));
}

void ThrowNoSuchChildIndex(const IConstNodePtr& node, int index)
{
    THROW_ERROR_EXCEPTION(
        EErrorCode::ResolveError,
        "%v has no child with index %v",
        GetNodePath(node),
        index);
}

void ThrowCannotHaveChildren(const IConstNodePtr& node)
{
    // The qualified name is needed because plain EErrorCode in this namespace means the tree's own
    // codes.
    THROW_ERROR_EXCEPTION(NZR::EErrorCode::Generic, "%v cannot have children", GetNodePath(node));
}

void ThrowCannotRemoveNode(const IConstNodePtr& node)
{
    THROW_ERROR_EXCEPTION(NZR::EErrorCode::Generic, "%v cannot be removed", GetNodePath(node));
}

void ThrowNoSuchAttribute(TStringBuf key)
{
    // The literal form escapes path characters, so the key a/b is shown as "a\/b".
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
        // Attached only when given, so an error without a resolve type carries no attributes at
        // all.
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
