#pragma once

// A room finder that has heard exactly the given rooms, for drawing the room list in tests and
// benchmarks: it sends no probes and sees no interfaces, the replies come over loopback, and on
// a clock that stands still they never go stale.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "client/finder.h"
#include "net/net.h"
#include "proto/msg.h"
#include "tests/sockets.h"

namespace tunelov::app::menutest {

// The finder once it lists every room (each under 127.0.0.1 and its own port), or nullptr when
// the replies could not be sent or were not heard within 5 s. With `flood` the replies are paced
// and the finder is taken with whatever it kept once the count stops growing (a finder bounds its
// table, and loopback drops datagrams that come faster than the listener reads).
inline std::unique_ptr<client::Finder> FinderHearing(const std::vector<proto::RoomInfo>& rooms,
                                                     const ManualClock& clock, bool flood = false) {
    client::FinderOptions opts;
    opts.clock = clock.Fn();
    opts.interfaces = [] { return Result(std::vector<net::Interface>{}); };
    opts.prober = false;
    auto f = client::NewFinder(std::move(opts));
    auto out = tunelov::testing::UdpSocket::Open(0);
    if (!out) {
        return nullptr;
    }
    std::size_t sent = 0;
    for (const proto::RoomInfo& r : rooms) {
        if (!out->SendTo(proto::EncodeRoomInfo(r), asio::ip::address_v4::loopback(), f->Port())) {
            return nullptr;
        }
        if (flood && ++sent % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (flood) {
        std::size_t last = 0;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::size_t now = f->Rooms().size();
            if (now == last && now > 0) {
                return f;
            }
            last = now;
        }
        return nullptr;
    }
    for (int i = 0; i < 1000 && f->Rooms().size() < rooms.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f->Rooms().size() == rooms.size() ? std::move(f) : nullptr;
}

} // namespace tunelov::app::menutest
