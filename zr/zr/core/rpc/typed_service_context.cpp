/*
 * Small helpers behind the typed context template: one wraps header format options as a KSON node,
 * the other posts a callback to the heavy invoker.
 */
#include "typed_service_context.h"

#include "dispatcher.h"

namespace NZR::NRpc {
namespace NDetail {

////////////////////////////////////////////////////////////////////////////////

NKson::TKsonString GetFormatOptions(bool present, const TString& options)
{
    // A null string tells the converter that no options came.
    if (!present) {
        return {};
    }
    return NKson::TKsonString(options, NKson::EKsonType::Node);
}

void InvokeHeavy(TCallback<void()> callback)
{
    TDispatcher::Get()->GetHeavyInvoker()->Invoke(std::move(callback));
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NDetail
} // namespace NZR::NRpc
