/*
 * Combines several futures through a wait group, and answers the cases of none and one without
 * building a group.
 */
#include "wait.h"

#include "wait_group.h"

namespace NThreading {
TFuture<void> WaitAll(TArrayRef<const TFuture<void>> futures)
{
    if (futures.empty()) {
        return MakeFuture();
    }
    if (futures.size() == 1) {
        return futures.front();
    }
    TWaitGroup<TWaitPolicy::TAll> group;
    for (const auto& future : futures) {
        group.Add(future);
    }
    return std::move(group).Finish();
}
}
