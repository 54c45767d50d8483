#pragma once

// Binary KSON encoders of the scalar types the base libraries need without the tree
// model. Each returns a non-null TKsonString of type Node. Thread-safe.

#include "string.h"

#include <library/cpp/zr/misc/guid.h>

#include <util/datetime/base.h>

#include <cstdint>

namespace NZR::NKson {

////////////////////////////////////////////////////////////////////////////////

TKsonString ConvertToKsonString(int64_t value);
TKsonString ConvertToKsonString(int32_t value);
TKsonString ConvertToKsonString(uint64_t value);
TKsonString ConvertToKsonString(uint32_t value);
TKsonString ConvertToKsonString(TStringBuf value);
TKsonString ConvertToKsonString(const TString& value);
TKsonString ConvertToKsonString(const char* value);
//! The instant's UTC text, e.g. 2021-03-04T05:06:07.000008Z, as a string node.
TKsonString ConvertToKsonString(TInstant value);
//! The GUID's text form as a string node.
TKsonString ConvertToKsonString(TGuid value);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKson
