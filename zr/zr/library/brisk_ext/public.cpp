/*
 * Prints a Brisk wire type in framework messages by handing its text name and the caller's spec to
 * string formatting.
 */
#include "public.h"

#include <library/cpp/zr/string/format.h>

namespace NBrisk {

////////////////////////////////////////////////////////////////////////////////

void FormatValue(NZR::TStringBuilderBase* builder, EWireType value, TStringBuf spec)
{
    NZR::FormatValue(builder, ToStringBuf(value), spec);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk
