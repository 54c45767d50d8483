/*
 * Checks that a default address equals the null address in length and in each storage byte, and
 * that the local host name is one shared string.
 */
#include <zr/zr/core/misc/address.h>
#include <zr/zr/core/misc/local_address.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace NZR::NNet {
namespace {

TEST(TNetworkAddressTest, DefaultEqualsNull)
{
    TNetworkAddress address;
    EXPECT_EQ(address.GetLength(), 128u);
    EXPECT_EQ(NullNetworkAddress.GetLength(), 128u);
    EXPECT_EQ(address.GetSockAddr()->sa_family, AF_UNSPEC);

    const char zeros[128] = {};
    EXPECT_EQ(std::memcmp(address.GetSockAddr(), zeros, sizeof(zeros)), 0);
    EXPECT_EQ(std::memcmp(NullNetworkAddress.GetSockAddr(), zeros, sizeof(zeros)), 0);
}

// Same string on every call and from every thread.
TEST(TLocalHostNameTest, StableAcrossThreads)
{
    const char* name = ReadLocalHostName();
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::string(name), "");
    const char* otherThreadName = nullptr;
    // The join makes the other thread's result visible before it is compared.
    std::thread([&] { otherThreadName = ReadLocalHostName(); }).join();
    // Both sides are char pointers, so this compares addresses and not text.
    EXPECT_EQ(otherThreadName, name);
}

} // namespace
} // namespace NZR::NNet
