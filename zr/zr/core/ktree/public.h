#pragma once

// Forward declarations and error codes of the tree model. Declarations only; the codes
// register themselves with the error-code registry before main.

#include <zr/zr/core/misc/error_code.h>

#include <library/cpp/zr/memory/intrusive_ptr.h>
#include <library/cpp/zr/memory/ref_counted.h>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ERROR_ENUM(
    ((ResolveError)              (500))
    ((AlreadyExists)             (501))
    ((MaxChildCountViolation)    (502))
    ((MaxStringLengthViolation)  (503))
    ((MaxAttributeSizeViolation) (504))
    ((MaxKeyLengthViolation)     (505))
);

DECLARE_REFCOUNTED_STRUCT(IAttributeDictionary)

//! The most resolution hops one KPath resolution may take.
constexpr int MaxKPathResolveIterations = 256;

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
