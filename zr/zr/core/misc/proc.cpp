/*
 * Asks the kernel for the thread id and turns system error codes into text. During static
 * initialisation it also registers the code range with the error code registry, handing over the
 * formatter defined here, so that the registry can print these codes.
 */
#include "proc.h"

#include "error_code.h"

#include <library/cpp/zr/string/format.h>

#include <sys/syscall.h>
#include <unistd.h>

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

uint64_t GetCurrentThreadId()
{
    return static_cast<uint64_t>(::gettid());
}

TString LinuxErrorCodeFormatter(int code)
{
    // The lookup yields null for a value without a literal: 4202 gives "NOENT", while 4200 falls
    // through to the numeric form.
    if (const auto* literal = TEnumTraits<ELinuxErrorCode>::FindLiteralByValue(static_cast<ELinuxErrorCode>(code))) {
        return TString(*literal);
    }
    return Format("%v(%v)", TEnumTraits<ELinuxErrorCode>::GetTypeName(), code);
}

namespace {

[[maybe_unused]] const bool LinuxErrorCodesRegistered = [] {
    // Both bounds are inclusive, hence the minus one: 4200 to 4399.
    TErrorCodeRegistry::Get()->RegisterErrorCodeRange(
        LinuxErrorCodeBase,
        LinuxErrorCodeBase + LinuxErrorCodeCount - 1,
        "NZR::ELinuxErrorCode",
        LinuxErrorCodeFormatter);
    return true;
}();

} // namespace

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
