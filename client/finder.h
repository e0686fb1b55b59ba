#pragma once

// Finds rooms on the local network: probes the broadcast addresses and this machine once a second
// from one UDP socket and lists the rooms heard in the last 4 seconds. Threads: a prober and a
// listener, joined by the destructor; mu guards the rooms heard.
//
// Discovery is unauthenticated UDP, so anyone on the network can answer: the table holds at most
// MaxRooms rooms (new addresses are ignored while it is full, until entries older than 4 s are
// evicted), replies with a port outside 1-65535, a player count outside 0-MaxPlayers or a name
// that is not UTF-8 are ignored, and names are cut to MaxText code points. Rooms() answers from a
// sorted list kept until the table, the own addresses or the passage of time change it.

#include "base/clock.h"
#include "net/net.h"
#include "proto/records.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::client {

inline constexpr std::size_t MaxRooms = 256; // rooms the finder keeps at once

struct FinderOptions {
    std::uint16_t probePort = 4748; // where rooms answer
    SteadyClock clock;              // freshness of replies; the steady clock by default
    // The interface list for targets and own addresses; by default the system's, asked at most
    // once a second.
    std::function<Result<std::vector<net::Interface>>()> interfaces;
    bool prober = true; // when false no probes are sent (tests feed replies by hand)
};

class Finder {
public:
    ~Finder();
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;

    // Rooms heard at most 4 s ago, sorted by Addr as bytes.
    std::vector<proto::RoomInfo> Rooms();
    void Close();
    // The local UDP port of the finder's socket (0 when it failed to open), for tests.
    std::uint16_t Port() const;
    // Internal, public for tests: one datagram received from `from`, handled as the listener
    // handles it.
    void heard(std::string_view datagram, net::Ipv4 from);

    struct Impl;

private:
    friend std::unique_ptr<Finder> NewFinderOn(FinderOptions opts, Result<net::UdpSocket> sock);
    Finder();
    std::unique_ptr<Impl> impl_;
};

// Never fails: a finder whose socket did not open simply finds nothing.
std::unique_ptr<Finder> NewFinder(FinderOptions opts = {});
// The same on a socket the caller opened, or failed to open (tests use the failure).
std::unique_ptr<Finder> NewFinderOn(FinderOptions opts, Result<net::UdpSocket> sock);

// Directed broadcast targets: 255.255.255.255, 127.0.0.1, then one per broadcast-capable up
// interface address.
std::vector<net::Ipv4> broadcastAddrs(const std::vector<net::Interface>& ifs);
// Every IPv4 address of every interface, in dotted decimal.
std::vector<std::string> localIPs(const std::vector<net::Interface>& ifs);

} // namespace tunelov::client
