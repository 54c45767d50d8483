/*
 * Creates the attribute dictionary on first mutable access; until then, reads see the shared empty
 * one.
 */
#include "ephemeral_attribute_owner.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

const IAttributeDictionary& TEphemeralAttributeOwner::Attributes() const
{
    return Attributes_ ? *Attributes_ : EmptyAttributes();
}

IAttributeDictionary* TEphemeralAttributeOwner::MutableAttributes()
{
    if (!Attributes_) {
        Attributes_ = CreateEphemeralAttributes();
    }
    return Attributes_.Get();
}

bool TEphemeralAttributeOwner::HasAttributes() const
{
    // Tests whether the dictionary exists, not what it holds, so an empty one still counts.
    return static_cast<bool>(Attributes_);
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
