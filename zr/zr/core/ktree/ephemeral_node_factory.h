#pragma once

// The in-memory node factory. CreateEphemeralNodeFactory makes a new factory owned by the
// caller; GetEphemeralNodeFactory gives one of two process-wide factories, for creating
// nodes only. The hide flag of a factory passes to every node it makes: such nodes leave
// their attributes out of KSON unless the keys are asked for. Node creation through the
// process-wide factories is thread-safe; a created tree is used by one thread at a time.

#include "node.h"

#include <memory>

namespace NZR::NKTree {

////////////////////////////////////////////////////////////////////////////////

//! A new active factory. Ending its transaction only records the new state: nodes made or
//! changed under it stay as they are.
std::unique_ptr<ITransactionalNodeFactory> CreateEphemeralNodeFactory(bool shouldHideAttributes);

//! One of the two process-wide factories; never committed or rolled back by callers.
INodeFactory* GetEphemeralNodeFactory(bool shouldHideAttributes);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NKTree
