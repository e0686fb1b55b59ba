/*
 * Picks the IPv4 addresses worth showing to others, with the filtering kept apart from the system
 * query so it can run on any list.
 */
#include "net/lan.h"

#include <algorithm>

namespace tunelov::net {

std::vector<std::string> LanAddressesOf(std::span<const Interface> list) {
    std::vector<std::string> out;
    for (const Interface& itf : list) {
        if (!itf.up || itf.loopback) {
            continue;
        }
        for (const IfAddr& a : itf.addrs) {
            // Four bytes means IPv4; 127.x.x.x is dropped even when it sits on an interface not
            // flagged as loopback.
            if (a.ip.size() != 4 || a.ip[0] == 127) {
                continue;
            }
            std::string s = std::to_string(a.ip[0]) + "." + std::to_string(a.ip[1]) + "." +
                            std::to_string(a.ip[2]) + "." + std::to_string(a.ip[3]);
            if (std::find(out.begin(), out.end(), s) == out.end()) {
                out.push_back(std::move(s));
            }
        }
    }
    return out;
}

// A failed query is indistinguishable from having no addresses.
std::vector<std::string> LanAddresses() {
    auto list = Interfaces();
    if (!list) {
        return {};
    }
    return LanAddressesOf(*list);
}

} // namespace tunelov::net
