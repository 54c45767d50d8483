/*
 * Builds the null address by clearing the whole storage rather than just the family field, so that
 * default-built addresses match byte for byte.
 */
#include "address.h"

#include <cstring>

namespace NZR::NNet {

////////////////////////////////////////////////////////////////////////////////

TNetworkAddress::TNetworkAddress()
    : Length_(sizeof(Storage_))
{
    std::memset(&Storage_, 0, sizeof(Storage_));
}

const sockaddr* TNetworkAddress::GetSockAddr() const noexcept
{
    return reinterpret_cast<const sockaddr*>(&Storage_);
}

socklen_t TNetworkAddress::GetLength() const noexcept
{
    return Length_;
}

const TNetworkAddress NullNetworkAddress;

} // namespace NZR::NNet
