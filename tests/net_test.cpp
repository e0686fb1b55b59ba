/*
 * Tests the network helpers: the interface listing runs on the real machine, while endpoint texts
 * and the choice of LAN addresses get hand-made input with fixed answers. The listing test
 * therefore looks only for the loopback address and checks the form of the rest. The tests share
 * no state.
 */
#include "net/endpoint.h"
#include "net/lan.h"
#include "net/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunelov::net {
namespace {

TEST(Interfaces, ListsLoopbackWithItsAddressAndMask) {
    const auto list = Interfaces();
    ASSERT_TRUE(list.ok()) << list.error().text;
    bool found = false;
    for (const Interface& itf : list.value()) {
        for (const IfAddr& a : itf.addrs) {
            // Addresses are raw bytes, 4 for IPv4 and 16 for IPv6. A mask may be missing, but one
            // that is given is as long as its address.
            EXPECT_TRUE(a.ip.size() == 4 || a.ip.size() == 16);
            EXPECT_TRUE(a.mask.empty() || a.mask.size() == a.ip.size());
            if (a.ip == std::vector<std::uint8_t>{127, 0, 0, 1}) {
                found = true;
                EXPECT_TRUE(itf.loopback && itf.up);
                EXPECT_EQ(a.mask, (std::vector<std::uint8_t>{255, 0, 0, 0}));
            }
        }
    }
    EXPECT_TRUE(found);
}

// The words the server's log and the client's errors share.
TEST(Endpoint, NamesPeersAndReasonsAsTheLogsWriteThem) {
    const auto at = [](const char* ip, std::uint16_t port) {
        return asio::ip::tcp::endpoint(asio::ip::make_address(ip), port);
    };
    EXPECT_EQ(EndpointText(at("10.0.0.7", 4747)), "10.0.0.7:4747");
    EXPECT_EQ(EndpointText(at("fe80::1", 80)), "[fe80::1]:80");
    EXPECT_EQ(EndpointText(at("::ffff:10.0.0.7", 1)), "[::ffff:10.0.0.7]:1");
    const std::string refused = Reason(asio::error::connection_refused);
    // back() below is undefined on an empty string, so an empty reason must end the test here.
    ASSERT_FALSE(refused.empty());
    EXPECT_TRUE(refused[0] < 'A' || refused[0] > 'Z') << refused;
    EXPECT_NE(refused.back(), '.');
    EXPECT_NE(refused.back(), '\n');
}

TEST(LanAddresses, KeepsUpIpv4InterfacesThatAreNotLoopback) {
    const auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return IfAddr{.ip = {a, b, c, d}, .mask = {255, 255, 255, 0}};
    };
    const IfAddr v6{.ip = std::vector<std::uint8_t>(16, 0xfe), .mask = {}};
    const std::vector<Interface> list{
        {.name = "lo", .up = true, .loopback = true, .addrs = {v4(127, 0, 0, 1)}},
        {.name = "eth0", .up = true, .broadcast = true, .addrs = {v6, v4(10, 0, 0, 12)}},
        {.name = "eth1", .up = false, .broadcast = true, .addrs = {v4(10, 1, 0, 5)}},
        {.name = "wlan0", .up = true, .broadcast = true, .addrs = {v4(192, 168, 1, 7)}},
        {.name = "eth0:1", .up = true, .broadcast = true, .addrs = {v4(10, 0, 0, 12)}},
    };
    EXPECT_THAT(LanAddressesOf(list), testing::ElementsAre("10.0.0.12", "192.168.1.7"));
    EXPECT_THAT(LanAddressesOf(std::span<const Interface>(list.data(), 1)), testing::IsEmpty());
}

} // namespace
} // namespace tunelov::net
