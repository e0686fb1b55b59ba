#pragma once

// Finds rooms on the local network: probes the broadcast addresses and this machine once a second
// from one UDP socket and lists the rooms heard in the last 4 seconds. One thread runs the
// socket's event loop (the probes and the replies) and is joined by the destructor; Close and the
// destructor wake it at once on every system. mu guards the rooms heard.
//
// Discovery is unauthenticated UDP, so anyone on the network can answer: the table holds at most
// MaxRooms rooms (new addresses are ignored while it is full, until entries older than 4 s are
// evicted), replies with a port outside 1-65535, a player count outside 0-MaxPlayers or a name
// that is not UTF-8 are ignored, and names are cut to MaxText code points. Rooms() answers from a
// sorted list kept until the table, the own addresses or the passage of time change it. A probe
// that finds no one (a port-unreachable notice) never ends the listening.

#include "base/clock.h"
#include "net/net.h"
#include "proto/records.h"

#include <asio/ip/address_v4.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tunelov::client {

// Rooms the finder keeps at once: more than a school's network ever has running together.
inline constexpr std::size_t MaxRooms = 128;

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
    void heard(std::string_view datagram, const asio::ip::address_v4& from);

    struct Impl;

private:
    friend std::unique_ptr<Finder> NewFinderOn(FinderOptions opts, Result<std::uint16_t> port);
    Finder();
    std::unique_ptr<Impl> impl_;
};

// Never fails: a finder whose socket did not open simply finds nothing.
std::unique_ptr<Finder> NewFinder(FinderOptions opts = {});
// The same with the socket on a given local port (0: any), or with none when given an error
// (tests feed such a finder by hand).
std::unique_ptr<Finder> NewFinderOn(FinderOptions opts, Result<std::uint16_t> port);

// Directed broadcast targets: 255.255.255.255, 127.0.0.1, then one per broadcast-capable up
// interface address.
std::vector<asio::ip::address_v4> broadcastAddrs(const std::vector<net::Interface>& ifs);
// Every IPv4 address of every interface, in dotted decimal.
std::vector<std::string> localIPs(const std::vector<net::Interface>& ifs);

} // namespace tunelov::client
