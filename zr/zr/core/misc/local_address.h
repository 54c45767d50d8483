#pragma once

// The process-wide local host name as the framework records it (for instance in the
// origin of an error). Readable from any thread at any time, also before main; one
// relaxed atomic load, no lock. Nothing publishes a name, so it reads "(unknown)".

namespace NZR::NNet {

// The current local host name, NUL-terminated; never freed.
const char* ReadLocalHostName() noexcept;

} // namespace NZR::NNet
