#include "async_joiner.h"

#include <util/system/kassert.h>

namespace NMeldrin {
TAsyncJoiner::TAsyncJoiner()
    : Promise(NThreading::NewPromise())
{
}

void TAsyncJoiner::Ref(int64_t count) noexcept
{
    const int64_t result = Refs.fetch_add(count);
    K_VERIFY(result >= 1, " already joined");
}

void TAsyncJoiner::UnRef() noexcept
{
    const int64_t prev = Refs.fetch_sub(1);
    K_VERIFY(prev >= 1);
    if (prev == 1) {
        // The joining thread may destroy this object as soon as the promise is set.
        NThreading::TPromise<void> promise = Promise;
        promise.SetValue();
    }
}

NThreading::TFuture<void> TAsyncJoiner::Join()
{
    auto future = Promise.GetFuture();
    UnRef();
    return future;
}
}
