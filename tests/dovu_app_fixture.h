#pragma once

// Shared by the screen-flow tests: real rooms on loopback on free ports, a game whose finder never
// probes (rooms are announced to it by hand from a local UDP socket), and ManualInput ticks.

#include "window/app/app.h"

#include "base/clock.h"
#include "base/utf8.h"
#include "net/net.h"
#include "proto/msg.h"
#include "server/server.h"
#include "tests/sockets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunelov::app::apptest {

using namespace std::chrono_literals;

inline bool waitFor(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline std::string loopback(std::uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// A room on loopback with fixed-free ports and no tick loop.
struct Room {
    std::unique_ptr<server::Server> srv;
    explicit Room(std::string name = "Pokusná") {
        server::Options o;
        o.gamePort = 0;
        o.probePort = 0;
        o.tickLoop = false;
        srv = server::Server::New(std::move(name), "", o);
        srv->Log = [](std::string_view) {};
        EXPECT_TRUE(srv->Listen().ok());
    }
    std::string Addr() const { return loopback(srv->GamePort()); }
    std::vector<std::string> Online() { return srv->Status().second; }
};

// A game whose finder stays silent on the network and whose founded rooms use free ports; Start
// and Move of the client are counted instead of sent when counting is on.
struct Fixture {
    ManualClock clock;
    Game g;
    ManualInput in;
    int starts = 0;
    std::vector<std::string> moves;

    Fixture() {
        g.opts.server.gamePort = 0;
        g.opts.server.probePort = 0;
        g.opts.server.tickLoop = false;
        g.opts.hostAddr = [](const server::Server& s) { return loopback(s.GamePort()); };
        g.opts.finder.prober = false;
        g.opts.finder.clock = clock.Fn();
        g.opts.finder.interfaces = [] { return Result(std::vector<net::Interface>{}); };
        g.opts.interfaces = g.opts.finder.interfaces;
        g.opts.clock = clock.Fn();
    }
    void CountClientCalls() {
        g.opts.start = [this](client::Client&) { ++starts; };
        g.opts.move = [this](client::Client&, std::string_view d) { moves.emplace_back(d); };
    }
    // One tick with the keys as they are now, then time moves on.
    void Tick() {
        Update(g, in);
        in.Advance();
    }
    void Tap(Key k) {
        in.Press(k);
        Tick();
        in.Release(k);
    }
    void TypeTick(std::u32string text) {
        in.Type(std::move(text));
        Tick();
    }
    // Ticks until a dial started by the last key has been applied.
    bool Settle() {
        return waitFor([&] {
            Tick();
            return g.dialing == nullptr;
        });
    }
    // Name screen to the room list.
    void ToRooms(std::u32string name = U"Eva") {
        g.name = std::move(name);
        Tap(Key::Enter);
        ASSERT_EQ(g.scr, "rooms");
    }
    // Straight into a room as a plain player, with a detached client that sends nowhere.
    void Detached(bool isHost, std::string phase) {
        CountClientCalls();
        g.cl = client::Client::Detached();
        g.scr = "play";
        std::lock_guard lk(g.cl->Mu);
        g.cl->Host = isHost;
        g.cl->Phase = std::move(phase);
    }
    bool ClientHost() {
        std::lock_guard lk(g.cl->Mu);
        return g.cl->Host;
    }
    bool ClientBroken() {
        std::lock_guard lk(g.cl->Mu);
        return g.cl->Err.has_value();
    }
};

// Announces rooms to a finder as their responders would, all from 127.0.0.1.
struct Announcer {
    tunelov::testing::UdpSocket sock = std::move(tunelov::testing::UdpSocket::Open(0).value());
    void Say(client::Finder& f, std::int64_t port, std::string name = "Místnost") {
        const std::string reply = proto::EncodeRoomInfo({name, port, 1, "lobby", ""});
        ASSERT_TRUE(sock.SendTo(reply, asio::ip::address_v4::loopback(), f.Port()).ok());
    }
};

} // namespace tunelov::app::apptest
