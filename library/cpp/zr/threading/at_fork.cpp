/*
 * Constructing the singleton hooks three lambdas into pthread_atfork, and the initializer at the
 * bottom forces that during start-up. Registration afterwards only fills slots of a fixed array.
 * In the prepare phase the handlers run first and the fork lock is then taken for writing; the
 * parent and child phases release it before running theirs.
 */
#include "at_fork.h"

#include <util/system/kassert.h>

#include <pthread.h>

namespace NZR::NThreading {

TAtForkManager* TAtForkManager::Get()
{
    return LeakySingleton<TAtForkManager>();
}

TAtForkManager::TAtForkManager()
{
    ::pthread_atfork(
        [] { Get()->OnPrepare(); },
        [] { Get()->OnParent(); },
        [] { Get()->OnChild(); });
}

void TAtForkManager::RegisterAtForkHandlers(TAtForkHandler prepare, TAtForkHandler parent, TAtForkHandler child)
{
    // The atomic increment gives each caller its own slot, 0 to 7; a ninth caller gets 8 and fails
    // the check.
    int index = AtForkHandlerCount_++;
    K_VERIFY(index < MaxAtForkHandlerSets);
    auto& set = AtForkHandlerSets_[index];
    set.Prepare = std::move(prepare);
    set.Parent = std::move(parent);
    set.Child = std::move(child);
    // Stored last, so a fork that races with registration skips a half-filled set.
    set.Initialized.store(true);
}

TReaderWriterSpinLock* TAtForkManager::GetForkLock()
{
    return &ForkLock_;
}

template <class F>
void TAtForkManager::ForEachInitializedSet(const F& func)
{
    for (auto& set : AtForkHandlerSets_) {
        if (set.Initialized.load()) {
            func(set);
        }
    }
}

void TAtForkManager::OnPrepare()
{
    ForEachInitializedSet([](TAtForkHandlerSet& set) {
        if (set.Prepare) {
            set.Prepare();
        }
    });
    // Taken after the handlers: one that acquired a fork-aware lock under it would wait forever.
    ForkLock_.AcquireWriter();
}

void TAtForkManager::OnParent()
{
    ForkLock_.ReleaseWriter();
    ForEachInitializedSet([](TAtForkHandlerSet& set) {
        if (set.Parent) {
            set.Parent();
        }
    });
}

void TAtForkManager::OnChild()
{
    // The child inherits the writer bit set before the fork and must clear its own copy.
    ForkLock_.ReleaseWriter();
    ForEachInitializedSet([](TAtForkHandlerSet& set) {
        if (set.Child) {
            set.Child();
        }
    });
}

void RegisterAtForkHandlers(TAtForkHandler prepare, TAtForkHandler parent, TAtForkHandler child)
{
    TAtForkManager::Get()->RegisterAtForkHandlers(std::move(prepare), std::move(parent), std::move(child));
}

TReaderWriterSpinLock* GetForkLock()
{
    return TAtForkManager::Get()->GetForkLock();
}

namespace {

// The operating-system registration happens during start-up.
[[maybe_unused]] const auto* AtForkManagerInitializer = TAtForkManager::Get();

} // namespace

} // namespace NZR::NThreading
