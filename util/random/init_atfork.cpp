#include "init_atfork.h"

#include "entropy.h"
#include "random.h"

#include <util/generic/singleton.h>
#include <util/system/kassert.h>

#include <pthread.h>

namespace {
struct TInit
{
    TInit() noexcept
    {
        const int ret = pthread_atfork(Prepare, AtFork, Child);
        K_VERIFY(ret == 0, " it happens");
    }

    static void Prepare() noexcept
    {
        NPrivate::LockEntropyPoolForFork();
    }

    // In the parent: the forking thread takes new sequences, the child keeps the old ones.
    static void AtFork() noexcept
    {
        NPrivate::UnlockEntropyPoolAfterFork();
        try {
            ResetRandomState();
        } catch (...) {
            // The old sequences stay; nothing can be thrown out of a fork handler.
        }
    }

    static void Child() noexcept
    {
        NPrivate::UnlockEntropyPoolAfterFork();
    }
};
}

void RNGInitAtForkHandlers()
{
    SingletonWithPriority<TInit, 0>();
}
