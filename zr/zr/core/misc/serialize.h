#pragma once

// Keys of entity serialization: in a stream of entities, a key of 0 or more names an
// entity already written, so that a later reference to it is written as its key alone;
// negative keys are markers. InlineKey marks an entity written in place, where it is
// referenced.

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

struct TEntitySerializationKey
{
    constexpr TEntitySerializationKey() = default;

    constexpr explicit TEntitySerializationKey(int index)
        : Index(index)
    { }

    constexpr bool operator==(const TEntitySerializationKey& other) const = default;

    int Index = -1;
};

class TEntityStreamSaveContext
{
public:
    static inline const TEntitySerializationKey InlineKey = TEntitySerializationKey(-3);
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
