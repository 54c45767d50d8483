/*
 * Implements the dispatcher behind a pointer: the public methods forward to TImpl, whose
 * initializer list builds the light queue, the heavy pool and the two compression pools. The
 * accessors take no lock, because the pool pointers are const and set before any caller can see
 * the object. The constructor body then fills the network tables, in which every multiplexing band
 * has one TOS level per network name.
 */
#include "dispatcher.h"
#include "private.h"

#include <zr/zr/core/actions/callback.h>
#include <zr/zr/core/concurrency/action_queue.h>
#include <zr/zr/core/concurrency/fair_share_thread_pool.h>
#include <zr/zr/core/concurrency/serialized_invoker.h>
#include <zr/zr/core/concurrency/thread_pool.h>

#include <library/cpp/zr/memory/leaky_singleton.h>
#include <library/cpp/zr/small_containers/compact_vector.h>
#include <library/cpp/zr/threading/rw_spin_lock.h>
#include <library/cpp/zr/threading/spin_lock.h>

#include <array>

namespace NZR::NServiceDiscovery {

// A declaration is enough here, since only a raw pointer to the type is held below.
struct IServiceDiscovery;

} // namespace NZR::NServiceDiscovery

namespace NZR::NRpc {

using namespace NConcurrency;

////////////////////////////////////////////////////////////////////////////////

namespace {

// The values index BandToDescriptor_, so they must stay contiguous from 0: four bands fill slots 0
// to 3.
DEFINE_ENUM(EMultiplexingBand,
    ((Default)(0))((Control)(1))((Heavy)(2))((Interactive)(3)));

// Per band: one value per configured network.
struct TBandDescriptor
{
    // Indexed by the position of the network in NetworkNames_; the two must have equal length.
    TCompactVector<int, 8> NetworkIdToTosLevel;
    int DefaultTosLevel = 0;
};

// A slot filled by its factory on the first request.
template <class T>
class TLazyIntrusivePtr
{
public:
    explicit TLazyIntrusivePtr(TCallback<TIntrusivePtr<T>()> factory)
        : Factory_(std::move(factory))
    { }

    // The lock is held while the factory runs, so concurrent first callers wait and then get the
    // same object. The factory must therefore not call Value on its own slot. If it throws or
    // returns null, the slot stays empty and the next call runs it again.
    TIntrusivePtr<T> Value()
    {
        auto guard = Guard(Lock_);
        if (!Value_) {
            Value_ = Factory_();
        }
        return Value_;
    }

private:
    NThreading::TSpinLock Lock_;
    const TCallback<TIntrusivePtr<T>()> Factory_;
    TIntrusivePtr<T> Value_;
};

} // namespace

////////////////////////////////////////////////////////////////////////////////

class TDispatcher::TImpl
{
public:
    TImpl()
        : LightQueue_(New<TActionQueue>("RpcLight"))
        , HeavyPool_(New<TThreadPool>(TDispatcherConfig::DefaultHeavyPoolSize, "RpcHeavy", /*startThreads*/ true))
        , CompressionPool_(New<TThreadPool>(TDispatcherConfig::DefaultCompressionPoolSize, "Compression", /*startThreads*/ true))
        , FairShareCompressionPool_(CreateFairShareThreadPool(8, "FSCompression"))
        , CompressionPoolInvoker_(Bind([this] {
            // Runs at the first Value call rather than here, when CompressionPool_ is already set.
            return CreatePrioritizedInvoker(CompressionPool_->GetInvoker());
        }))
    {
        // The name goes in before the loop because its count sizes each band's table: one name
        // gives every band a single entry, holding level 0.
        NetworkNames_.push_back(NBus::DefaultNetworkName);
        for (auto band : TEnumTraits<EMultiplexingBand>::GetDomainValues()) {
            auto& descriptor = BandToDescriptor_[static_cast<int>(band)];
            descriptor.NetworkIdToTosLevel.resize(NetworkNames_.size(), descriptor.DefaultTosLevel);
        }
    }

    IInvokerPtr GetHeavyInvoker()
    {
        return HeavyPool_->GetInvoker();
    }

    IInvokerPtr GetCompressionPoolInvoker()
    {
        return CompressionPool_->GetInvoker();
    }

private:
    const TActionQueuePtr LightQueue_;
    const TThreadPoolPtr HeavyPool_;
    const TThreadPoolPtr CompressionPool_;
    const IFairShareThreadPoolPtr FairShareCompressionPool_;
    TLazyIntrusivePtr<IPrioritizedInvoker> CompressionPoolInvoker_;

    NThreading::TReaderWriterSpinLock SpinLock_;
    std::array<TBandDescriptor, TEnumTraits<EMultiplexingBand>::DomainSize> BandToDescriptor_;
    TCompactVector<TString, 8> NetworkNames_;

    NThreading::TReaderWriterSpinLock ServiceDiscoveryLock_;
    NServiceDiscovery::IServiceDiscovery* ServiceDiscovery_ = nullptr;
};

////////////////////////////////////////////////////////////////////////////////

TDispatcher::TDispatcher()
    : Impl_(std::make_unique<TImpl>())
{ }

// Defaulted here, where TImpl is complete; std::unique_ptr cannot delete an incomplete type.
TDispatcher::~TDispatcher() = default;

TDispatcher* TDispatcher::Get()
{
    // Being leaky, the instance skips destruction at process exit, so code that still runs then
    // can use the pointer.
    return LeakySingleton<TDispatcher>();
}

IInvokerPtr TDispatcher::GetHeavyInvoker()
{
    return Impl_->GetHeavyInvoker();
}

IInvokerPtr TDispatcher::GetCompressionPoolInvoker()
{
    return Impl_->GetCompressionPoolInvoker();
}

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
