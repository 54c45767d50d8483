#include "typed_service_context.h"

#include "dispatcher.h"

#include <library/cpp/zr/string/enum.h>

#include <limits>

namespace NZR::NRpc {
namespace NDetail {

////////////////////////////////////////////////////////////////////////////////

std::optional<NCompression::ECodec> TryConvertCodec(int value)
{
    using TUnderlying = std::underlying_type_t<NCompression::ECodec>;
    if (value < std::numeric_limits<TUnderlying>::min() || value > std::numeric_limits<TUnderlying>::max()) {
        return std::nullopt;
    }
    auto codec = static_cast<NCompression::ECodec>(value);
    if (!TEnumTraits<NCompression::ECodec>::FindLiteralByValue(codec)) {
        return std::nullopt;
    }
    return codec;
}

std::optional<EMessageFormat> TryConvertMessageFormat(int value)
{
    auto format = static_cast<EMessageFormat>(value);
    if (!TEnumTraits<EMessageFormat>::FindLiteralByValue(format)) {
        return std::nullopt;
    }
    return format;
}

NKson::TKsonString GetFormatOptions(bool present, const TString& options)
{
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
