#pragma once

// Strict equivalence: two types are the same type when they have the same kind and
// the same attributes at every level, names and tags included, wherever they live.
// The hash that goes with it is the type's own cached hash.
//
//   THashSet<const NTi::TType*, NTi::NEq::TStrictlyEqualHash, NTi::NEq::TStrictlyEqual> set;
//   NTi::NEq::TStrictlyEqual()(NTi::Optional(NTi::Int32()), NTi::Optional(NTi::Int32()));   // true
//
// Comparison walks the two types without recursion, so any depth is safe; it throws
// nothing and accepts null (null equals only null).

#include "type.h"

namespace NTi::NEq {

class TStrictlyEqual
{
public:
    bool operator()(const TType* lhs, const TType* rhs) const noexcept;
    bool operator()(TTypePtr lhs, TTypePtr rhs) const noexcept;
};

class TStrictlyEqualHash
{
public:
    // 0 for null.
    size_t operator()(const TType* type) const noexcept;
};

} // namespace NTi::NEq
