#pragma once

// TWaitGroup<TWaitPolicy::TAll>: one future for a group of futures, set once all of
// them are set: with success when none failed, else with the first failure recorded.
// The group cannot publish before Finish, however many futures were set when added.
//
//   NThreading::TWaitGroup<NThreading::TWaitPolicy::TAll> group;
//   group.Add(a).Add(b);
//   NThreading::TFuture<void> all = std::move(group).Finish();
//
// Add and Finish are called by one thread; the futures may be set in any threads.

#include <library/cpp/threading/future/core/future.h>

#include <util/generic/ptr.h>

namespace NThreading {
struct TWaitPolicy
{
    struct TAll
    {
        // Whether a failure publishes the result before every future is set.
        static constexpr bool ShouldPublishOnError = false;
    };
};

namespace NWaitGroup::NImpl {
template <class TPolicy>
class TState;
}

template <class TPolicy>
class TWaitGroup
{
public:
    TWaitGroup();

    TWaitGroup& Add(const TFuture<void>& future);
    // The group's future; the group is left without state.
    TFuture<void> Finish() &&;

private:
    TIntrusivePtr<NWaitGroup::NImpl::TState<TPolicy>> State_;
};
}

#include "wait_group-inl.h"
