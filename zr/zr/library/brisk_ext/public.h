#pragma once

// The framework side of Brisk: table descriptions (schema_match.h) and the multi-table
// row parser (parser.h) over the Brisk library of library/cpp/brisk. Failures here are
// TErrorExceptions of the generic code; the Brisk library's own TBriskException passes
// through unchanged.

#include <library/cpp/brisk/public.h>
#include <library/cpp/zr/string/string_builder.h>

namespace NBrisk {

////////////////////////////////////////////////////////////////////////////////

// Wire types in framework messages: "%v" writes the text name ("repeated_variant16"),
// "%Qv" and "%Qlv" the same in double quotes.
void FormatValue(NZR::TStringBuilderBase* builder, EWireType value, TStringBuf spec);

////////////////////////////////////////////////////////////////////////////////

} // namespace NBrisk
