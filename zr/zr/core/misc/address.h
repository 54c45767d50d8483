#pragma once

// TNetworkAddress: one socket address of any family (storage large enough for every
// family, plus the number of meaningful bytes). NullNetworkAddress is the process-wide
// null address, built by a static initialiser and read-only afterwards, so it may be
// read from any thread.

#include <sys/socket.h>

namespace NZR::NNet {

////////////////////////////////////////////////////////////////////////////////

class TNetworkAddress
{
public:
    // All storage bytes zero (family unspecified), length the whole storage.
    TNetworkAddress();

    const sockaddr* GetSockAddr() const noexcept;
    socklen_t GetLength() const noexcept;

private:
    sockaddr_storage Storage_;
    socklen_t Length_;
};

static_assert(sizeof(sockaddr_storage) == 128);

extern const TNetworkAddress NullNetworkAddress;

} // namespace NZR::NNet
