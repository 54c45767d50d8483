#pragma once

// Token kinds of the KPath tokenizer. The literal names are stored with the enum: errors
// print them in underscore case ("start_of_stream").

#include <library/cpp/zr/string/enum.h>

namespace NZR::NKPath {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM(ETokenType,
    ((Literal)(0))((Slash)(1))((Ampersand)(2))((At)(3))((Asterisk)(4))((StartOfStream)(5))((EndOfStream)(6))((Range)(7)));

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKPath
