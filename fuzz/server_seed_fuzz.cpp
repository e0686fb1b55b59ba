// Starting a room from an arbitrary state, as an heir's window does with what it mirrored: the
// input spells out a roster, a map, positions, meetings and the round's clock, mostly small and
// nearly valid so that many states pass the check. A refused state must leave nothing behind;
// an accepted one becomes a room that players rejoin by name, step in and tick, and after every
// step the room's invariants must hold: positions inside the map, one player per id, ids below
// the next one given, the online players exactly those with a connection, an heir that is an
// online player other than the host, and every queued message a line that decodes.

#include "server/impl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace tunelov;
using server::Client;
using server::Server;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

// Reads the input a byte at a time; past its end every byte is 0.
struct Bytes {
    std::string_view in;
    std::uint8_t next() {
        if (in.empty()) {
            return 0;
        }
        const auto b = static_cast<std::uint8_t>(in[0]);
        in.remove_prefix(1);
        return b;
    }
    // Mostly small, sometimes anything: the edges of every check.
    std::int64_t num() {
        const std::uint8_t b = next();
        if (b < 0xF0) {
            return b % 40;
        }
        std::int64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = (v << 8) | next();
        }
        return v;
    }
};

const char* const Names[] = {"Eva", "eva", "Ota", "Žofie", "", "  ", "Ema", "x"};
// The three a room can be in, none (a phase the mirror did not know) and a value past the enum.
const proto::Phase Phases[] = {proto::Phase::Lobby, proto::Phase::Game, proto::Phase::End,
                               proto::Phase::None, static_cast<proto::Phase>(7)};

server::RoomState stateFrom(Bytes& in) {
    server::RoomState st;
    st.room = "Fuzz";
    st.gen = in.num();
    st.phase = Phases[in.next() % 5];
    const std::size_t n = in.next() % 8;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t id = in.num();
        st.players.push_back({id, Names[in.next() % 8], "liska", true, in.num(), in.num()});
    }
    st.W = in.num();
    st.H = in.num();
    const std::size_t cells =
        (in.next() % 2 == 0 && st.W > 0 && st.H > 0 && st.W <= 40 && st.H <= 40)
            ? static_cast<std::size_t>(st.W * st.H)
            : in.next();
    for (std::size_t i = 0; i < cells; ++i) {
        st.cells.push_back(static_cast<proto::Cell>(in.next() % 5));
    }
    const std::size_t np = in.next() % 8;
    for (std::size_t i = 0; i < np; ++i) {
        st.pos.push_back({in.num(), in.num(), in.num(), in.num(), 0, true, 0});
    }
    const std::size_t nm = in.next() % 4;
    for (std::size_t i = 0; i < nm; ++i) {
        st.meets.push_back({in.num(), in.num(), in.num()});
    }
    st.elapsed = in.num();
    // Whole minutes, the allowed ones among them, so that a limit can be valid.
    st.limit = in.next() % 2 == 0 ? 0 : static_cast<std::int64_t>(in.next() % 20) * 60;
    st.paused = in.next() % 4 == 0;
    return st;
}

void invariants(Server::Impl& r, std::span<const std::shared_ptr<Client>> conns) {
    server::OnRoomThread on(r);
    check(r.players.size() <= r.opts.rosterCap, "roster bound");
    for (const auto& [id, p] : r.players) {
        check(p.ID == id && id >= 1 && id <= r.nextID, "one player per id, below the next");
        check(p.Online == r.clients.contains(id), "online exactly when connected");
        if (p.inGame) {
            check(r.world && p.x >= 0 && p.y >= 0 && p.x < r.world->W && p.y < r.world->H,
                  "positions inside the map");
        }
    }
    for (const auto& [id, c] : r.clients) {
        check(c->id == id && !c->doomed, "each seat on one live connection");
    }
    check(r.heirID == 0 || (r.clients.contains(r.heirID) && r.heirID != r.hostID),
          "the heir is an online player other than the host");
    check(r.heirID == 0 || !r.heirAddr.empty(), "a named heir has an address");
    check(r.declined.size() <= r.players.size(), "declined bound");
    check(!r.world || r.world->Cells.size() == static_cast<std::size_t>(r.world->W * r.world->H),
          "map bytes match its size");
    for (const auto& cl : conns) {
        for (auto& o : cl->out) {
            const std::string& line = *server::EncodedOf(o);
            check(proto::Decode(std::string_view(line).substr(0, line.size() - 1)).has_value(),
                  "a queued message decodes");
        }
        cl->out.clear();
        cl->queued = 0;
        cl->bytes = 0;
        cl->dirty = false;
    }
    r.dirty.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in{std::string_view(reinterpret_cast<const char*>(data), size)};
    ManualClock clock;
    server::Options o;
    o.tickLoop = false;
    o.rosterCap = 6;
    o.heirs = true;
    o.clock = clock.Fn();
    o.seatKey = [n = 0]() mutable { return "k" + std::to_string(++n); };
    server::RoomState st = stateFrom(in);
    const bool valid = server::CheckState(st, o).ok();
    auto made = Server::NewFrom(std::move(st), "tok", o);
    check(made.ok() == valid, "NewFrom refuses exactly what the check refuses");
    if (!made) {
        return 0;
    }
    Server& srv = **made;
    srv.Log = [](std::string_view) {};
    Server::Impl& r = srv.Internals();
    std::shared_ptr<Client> conns[3];
    for (auto& c : conns) {
        c = std::make_shared<Client>("10.0.0." + std::to_string(in.next() % 3) + ":1");
    }
    invariants(r, conns);
    while (!in.in.empty()) {
        const std::uint8_t op = in.next();
        Client& cl = *conns[op % 3];
        std::string line;
        switch ((op >> 2) % 5) {
        case 0: // a hello, with the host's token or a seat's key (k1, k2, … as made below)
            line = std::string(R"({"t":"hello","name":")") + Names[in.next() % 8] +
                   (in.next() % 2 ? R"(","token":"tok)" : "") +
                   (in.next() % 2 ? R"(","key":"k)" + std::to_string(in.next() % 8) : "") + R"("})";
            break;
        case 1:
            line = std::string(R"({"t":"step","d":")") + "udlr"[in.next() % 4] + R"(","round":)" +
                   std::to_string(in.next() % 3) + "}";
            break;
        case 4: { // the answer to the room's heir question, right or wrong
            server::OnRoomThread on(r);
            const std::int64_t gen = r.gen + 1 - in.next() % 2;
            line = R"({"t":"heir","gen":)" + std::to_string(gen) + R"(,"port":)" +
                   std::to_string(in.num() % 70 * 1000) + "}";
            break;
        }
        case 2:
            clock.Advance(std::chrono::milliseconds(50 + op * 20));
            srv.Tick();
            break;
        default:
            if (server::OnRoomThread on(r); cl.id != 0) {
                r.disconnect(cl);
                conns[op % 3] = std::make_shared<Client>(cl.remote); // cl is gone from here
                invariants(r, conns);
                continue;
            }
            break;
        }
        if (const auto m = proto::Decode(line); m) {
            const proto::Msg one[] = {*m};
            r.handleAll(cl, one);
        }
        invariants(r, conns);
    }
    return 0;
}
