#include "future.h"

namespace NZR {

////////////////////////////////////////////////////////////////////////////////

TError MakeCanceledError(const TError& error)
{
    return TError(EErrorCode::Canceled, "Operation canceled") << error;
}

TError MakeAbandonedError()
{
    return TError(EErrorCode::Canceled, "Promise abandoned");
}

// Made at start-up, in this order; their states are never freed.
const TFuture<void> VoidFuture = MakeWellKnownFuture<void>(TError());
const TFuture<bool> TrueFuture = MakeWellKnownFuture<bool>(true);
const TFuture<bool> FalseFuture = MakeWellKnownFuture<bool>(false);

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR
