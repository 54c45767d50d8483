/*
 * Keeps server and client output apart, with a logger and a profiler for each side; being inline
 * variables, they are one object each however many sources include them.
 */
#pragma once

// Log categories and profilers of the RPC layer.

#include <zr/zr/library/profiling/profiler.h>

#include <library/cpp/zr/logging/logger.h>

namespace NZR::NRpc {

////////////////////////////////////////////////////////////////////////////////

inline const NLogging::TLogger RpcServerLogger("RpcServer");
inline const NLogging::TLogger RpcClientLogger("RpcClient");

inline const NProfiling::TProfiler RpcServerProfiler("/rpc/server", "zr");
inline const NProfiling::TProfiler RpcClientProfiler("/rpc/client", "zr");

////////////////////////////////////////////////////////////////////////////////

} // namespace NZR::NRpc
