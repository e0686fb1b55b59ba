#pragma once

// What this computer's network looks like: its interfaces with their addresses and masks, which
// the socket library (Asio, used everywhere else) does not tell. The room finder derives the
// broadcast addresses from the masks; the founder and the headless host show the addresses.
// Any thread; every call asks the system afresh (getifaddrs on Linux, GetAdaptersAddresses on
// Windows) and holds nothing afterwards. A failure comes back as an Error with the system's
// reason; the list is as long as the system's. (net/quiet_udp.h holds the one socket switch
// Asio has no name for.)

#include "base/result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tunelov::net {

// One address of an interface: 4 bytes, or 16 for IPv6 (IPv4-mapped addresses included).
struct IfAddr {
    std::vector<std::uint8_t> ip;
    std::vector<std::uint8_t> mask; // same length as ip; empty when the system gave none
};

struct Interface {
    std::string name; // UTF-8 (on Windows the adapter's friendly name)
    bool up = false;
    bool broadcast = false;
    bool loopback = false;
    std::vector<IfAddr> addrs;
};

// The machine's interfaces in the order the system lists them.
Result<std::vector<Interface>> Interfaces();

} // namespace tunelov::net
