#pragma once

// TAsyncJoiner: counts the asynchronous work that still refers to an object, so that
// its owner can wait for all of it before destroying the object. The count starts at 1
// (the owner's); Join drops that one and returns a future that becomes ready when the
// last reference is gone.
//
//   TIntrusivePtr<TAsyncJoiner> token(&joiner);   // one reference for the operation
//   ...
//   joiner.Join().Wait();                          // in the owner's destructor
//
// Ref after the count reached zero stops the process. Thread-safe.

#include <library/cpp/threading/future/core/future.h>

#include <atomic>
#include <cstdint>

namespace NMeldrin {
class TAsyncJoiner
{
public:
    TAsyncJoiner();

    void Ref(int64_t count = 1) noexcept;
    void UnRef() noexcept;
    NThreading::TFuture<void> Join();

private:
    NThreading::TPromise<void> Promise;
    std::atomic<int64_t> Refs = 1;
};
}
