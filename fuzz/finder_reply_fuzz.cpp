// Feeds the room finder's reply handling arbitrary datagrams from arbitrary addresses, with time
// moving on between them, and checks what Rooms() lists: never more than the table holds, and
// only ports, counts and names a room could really have.

#include "client/client.h"
#include "client/finder.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace tunelov;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "finder bound broken: %s\n", what);
        std::abort();
    }
}

// One finder for the whole run, so that the table fills and ages across inputs.
struct Subject {
    ManualClock clock;
    std::unique_ptr<client::Finder> f;
    Subject() {
        client::FinderOptions o;
        o.clock = clock.Fn();
        o.prober = false;
        o.interfaces = [] {
            return Result(std::vector<net::Interface>{
                {"lo", true, false, true, {{{127, 0, 0, 1}, {255, 0, 0, 0}}}}});
        };
        f = client::NewFinderOn(std::move(o), Error{"no socket: datagrams are fed by hand"});
    }
};

} // namespace

// Each record: one byte of time to let pass (in 20 ms steps), one byte choosing the sender among
// 512 addresses, one byte of length, then that many bytes of datagram.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Subject s;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 3) {
        const auto wait = static_cast<std::uint8_t>(in[0]);
        const auto who = static_cast<std::uint8_t>(in[1]);
        const std::size_t len =
            std::min<std::size_t>(static_cast<std::uint8_t>(in[2]) * 4U, in.size() - 3);
        s.clock.Advance(std::chrono::milliseconds(20) * wait);
        const asio::ip::address_v4 from(asio::ip::address_v4::bytes_type{
            127, static_cast<std::uint8_t>(who & 1), 0, static_cast<std::uint8_t>(who)});
        s.f->heard(in.substr(3, len), from);
        in.remove_prefix(3 + len);
    }
    const auto rooms = s.f->Rooms();
    check(rooms.size() <= client::MaxRooms, "table size");
    for (const auto& r : rooms) {
        check(r.Port >= 1 && r.Port <= 65535, "port");
        check(r.Players >= 0 && r.Players <= static_cast<std::int64_t>(client::MaxPlayers),
              "players");
        check(client::CutText(r.Name).size() == r.Name.size(), "name length");
    }
    return 0;
}
