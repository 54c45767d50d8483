#pragma once

// TDispatcher: the process-wide owner of the RPC layer's threads. Created on the first
// Get and never destroyed; creation starts the heavy pool (16 threads "RpcHeavy:<i>"),
// the compression pool (8, "Compression:<i>") and the fair-share compression pool (8,
// "FSCompression:<i>"). The light queue ("RpcLight") is built but its thread never
// starts. The accessors read members fixed at construction; any thread may call them.

#include "public.h"

#include <zr/zr/core/actions/invoker.h>

#include <memory>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

struct TDispatcherConfig
{
    static constexpr int DefaultHeavyPoolSize = 16;
    static constexpr int DefaultCompressionPoolSize = 8;
};

class TDispatcher
{
public:
    TDispatcher();
    ~TDispatcher();

    static TDispatcher* Get();

    //! Where heavy replies run.
    IInvokerPtr GetHeavyInvoker();
    //! Where attachments are compressed and decompressed.
    IInvokerPtr GetCompressionPoolInvoker();

private:
    class TImpl;
    const std::unique_ptr<TImpl> Impl_;
};

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
