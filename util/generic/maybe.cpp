/*
 * Reports access to an empty TMaybe: one policy throws, the other panics, both naming the value
 * type.
 */
#include "maybe.h"

#include <util/generic/kexception.h>
#include <util/system/kassert.h>
#include <util/system/type_name.h>

namespace NMaybe {
void TPolicyUndefinedExcept::OnEmpty(const std::type_info& valueTypeInfo)
{
    kthrow kexception() << "TMaybe is empty, value type: " << TypeName(valueTypeInfo);
}

void TPolicyUndefinedFail::OnEmpty(const std::type_info& valueTypeInfo)
{
    // Kept in a local so that the c_str() pointer stays valid during the call.
    const TString typeName = TypeName(valueTypeInfo);
    ::NPrivate::Panic(K_STATIC_FILE, __LINE__, "OnEmpty", nullptr, " TMaybe is empty, value type: %s", typeName.c_str());
}
}
