#pragma once

// TEphemeralAttributeOwner: the attribute half of an in-memory node. It owns the node's
// attribute dictionary, creates it on the first write and shows the shared empty
// dictionary until then. Not synchronised: one thread at a time, like its node.

#include "node.h"

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

class TEphemeralAttributeOwner
    : public virtual IAttributeOwner
{
public:
    const IAttributeDictionary& Attributes() const override;
    //! Creates the dictionary (without a nesting limit) on the first call.
    IAttributeDictionary* MutableAttributes() override;

    //! Whether the dictionary has been created.
    bool HasAttributes() const;

private:
    IAttributeDictionaryPtr Attributes_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
