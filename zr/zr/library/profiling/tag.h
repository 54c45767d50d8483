#pragma once

// Tags of profiling sensors: TTag is a (key, value) pair; TTagSet an ordered list of tags
// where each tag may name an earlier tag of the set as its parent. Values; no locking.

#include <library/cpp/zr/small_containers/compact_vector.h>

#include <util/generic/string.h>

#include <array>
#include <cstdint>
#include <utility>

namespace NZR::NProfiling {

using TTag = std::pair<TString, TString>;
using TTagList = TCompactVector<TTag, 6>;

// A reference to another tag of the same set; NoTagSentinel when none.
using TTagIndex = uint8_t;
inline constexpr TTagIndex NoTagSentinel = 0xFF;

using TTagIndexList = TCompactVector<TTagIndex, 8>;

class TTagSet
{
public:
    TTagSet() = default;
    explicit TTagSet(const TTagList& tags);

    // `parent` is an offset from the new tag: -1 names the previous tag; 0 and any offset
    // that does not name an earlier tag mean no parent.
    void AddTag(TTag tag, int parent = 0);

    // Appends the other set's tags; its indices are shifted by this set's size.
    void Append(const TTagSet& other);

    const TTagList& Tags() const noexcept
    {
        return Tags_;
    }

    // Per tag: the parent, and two references no operation fills.
    const TTagIndexList& Parents() const noexcept
    {
        return Parents_;
    }

    const TTagIndexList& Alternatives() const noexcept
    {
        return Alternatives_;
    }

    const TTagIndexList& Extensions() const noexcept
    {
        return Extensions_;
    }

    // Two plain index lists no operation in this system fills.
    const TTagIndexList& Required() const noexcept
    {
        return Required_;
    }

    const TTagIndexList& Excluded() const noexcept
    {
        return Excluded_;
    }

private:
    TTagList Tags_;
    TTagIndexList Parents_;
    TTagIndexList Alternatives_;
    TTagIndexList Extensions_;
    TTagIndexList Required_;
    TTagIndexList Excluded_;
};

} // namespace NZR::NProfiling
