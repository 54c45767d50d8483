/*
 * Gives two flag enums the same bitwise operators, so that values can be combined and tested
 * without casts at the point of use.
 */
#pragma once

// Permissions that the verbs of KPath services check before acting, and the scopes the
// checks apply to. Both are 32-bit flag sets.

#include <library/cpp/zr/string/enum.h>

#include <cstdint>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

DEFINE_ENUM_WITH_UNDERLYING_TYPE(EPermission, uint32_t,
    ((None)(0x0000))((Read)(0x0001))((Write)(0x0002))((Remove)(0x0200))((ChangeChildren)(0x1000)));

// The scopes take separate bits, so Object | Parent is 3 and either part can still be tested.
DEFINE_ENUM_WITH_UNDERLYING_TYPE(EPermissionCheckScope, uint32_t,
    ((None)(0))((Object)(1))((Parent)(2))((Descendants)(4)));

// None(value) tests the outcome of a mask: Read & Write is 0x0001 & 0x0002, which is 0, so None
// returns true.
#define ZR_DETAIL_DEFINE_FLAG_OPERATORS(type) \
    constexpr type operator|(type lhs, type rhs) \
    { \
        return static_cast<type>(static_cast<uint32_t>(lhs) | static_cast<uint32_t>(rhs)); \
    } \
    constexpr type operator&(type lhs, type rhs) \
    { \
        return static_cast<type>(static_cast<uint32_t>(lhs) & static_cast<uint32_t>(rhs)); \
    } \
    constexpr type& operator|=(type& lhs, type rhs) \
    { \
        return lhs = lhs | rhs; \
    } \
    constexpr bool None(type value) \
    { \
        return static_cast<uint32_t>(value) == 0; \
    }

// The macro is undefined after these two uses, so it does not reach files that include this
// header.
ZR_DETAIL_DEFINE_FLAG_OPERATORS(EPermission)
ZR_DETAIL_DEFINE_FLAG_OPERATORS(EPermissionCheckScope)

#undef ZR_DETAIL_DEFINE_FLAG_OPERATORS

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
