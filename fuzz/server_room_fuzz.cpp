// The room's whole message handling without sockets: four fake connections send arbitrary (or
// nearly valid) lines, the teacher's acts among them, watch or play, leave and come back, and the
// room ticks and starts rounds, in the order the input says. After every step the room's
// invariants must hold: positions inside the map, one player per id, the online players exactly
// those with a connection, observers never on the roster, groups that agree with the meetings,
// bounded roster, observers, ban list and queues, and every queued message a line that decodes.
// A tick of a paused room must move nobody.

#include "server/impl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

using namespace tunelov;
using server::Client;
using server::Server;

constexpr int Conns = 4;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken invariant: %s\n", what);
        std::abort();
    }
}

struct Fake {
    std::shared_ptr<Client> cl = std::make_shared<Client>("127.0.0.1:9");
    bool admitted = false;
};

// A line the room is likely to act on, chosen by one byte.
std::string canned(std::uint8_t b) {
    static const char* const names[] = {"Ema", "ema", "EMA", "Bob", "", "  ", "Žofie", "x"};
    static const char* const dirs[] = {"u", "d", "l", "r"};
    static const char* const acts[] = {
        R"({"t":"pause"})",
        R"({"t":"resume"})",
        R"({"t":"lock"})",
        R"({"t":"unlock"})",
        R"({"t":"limit","limit":180})",
        R"({"t":"limit","limit":0})",
        R"({"t":"limit","limit":7})",
        R"({"t":"end"})",
    };
    const std::string name = names[(b >> 3) % 8];
    const std::string id = std::to_string(b >> 5);
    const std::string token = (b & 0x80)   ? R"(,"token":"tok")"
                              : (b & 0x40) ? R"(,"token":"k")"
                                           : "";
    switch (b % 9) {
    case 0:
        return R"({"t":"hello","name":")" + name + R"(","animal":"liska")" + token + "}";
    case 1:
    case 2:
        return std::string(R"({"t":"step","d":")") + dirs[(b >> 3) % 4] + R"(","seq":)" + id + "}";
    case 3:
        return R"({"t":"start"})";
    case 4:
        return R"({"t":"hello","name":")" + name + R"(","watch":true)" + token + "}";
    case 5:
        return acts[(b >> 3) % 8];
    case 6:
        return R"({"t":"kick","id":)" + id + "}";
    case 7:
        return R"({"t":"rename","id":)" + id + R"(,"name":")" + name + R"("})";
    default:
        return R"({"t":"allow","name":")" + name + R"("})";
    }
}

void feed(Server::Impl& r, Fake& f, std::string_view line) {
    const auto m = proto::Decode(line);
    if (m && Server::Impl::relevant(*m, f.admitted)) {
        const proto::Msg one[] = {*m};
        f.admitted = r.handleAll(*f.cl, one);
    }
}

// What the loop would do with the queues: every message must decode; doomed ones are closed.
void drain(Server::Impl& r, Fake (&fakes)[Conns]) {
    std::vector<int> ending;
    {
        server::OnRoomThread on(r);
        for (int i = 0; i < Conns; ++i) {
            Client& c = *fakes[i].cl;
            check(c.queued <= r.opts.queueCap && c.bytes <= r.opts.queueBytes, "queue bound");
            for (const auto& o : c.out) {
                check(!o.b->empty() && o.b->back() == '\n', "a queued message ends its line");
                const std::string_view line(o.b->data(), o.b->size() - 1);
                check(line.find('\n') == std::string_view::npos, "one line per message");
                check(proto::Decode(line).has_value(), "a queued message decodes");
            }
            c.out.clear();
            c.queued = 0;
            c.bytes = 0;
            c.dirty = false;
            if (c.doomed || c.closing) {
                ending.push_back(i); // a closing one is closed once its reason is written
            }
        }
        r.dirty.clear();
    }
    for (int i : ending) {
        if (fakes[i].admitted) {
            r.disconnect(*fakes[i].cl);
        }
        fakes[i] = Fake{};
    }
}

void invariants(Server::Impl& r) {
    server::OnRoomThread on(r);
    check(r.players.size() <= r.opts.rosterCap, "roster bound");
    std::size_t online = 0;
    for (const auto& [id, p] : r.players) {
        check(p.ID == id && id >= 1 && id <= r.nextID, "one player per id");
        const auto c = r.clients.find(id);
        check(p.Online == (c != r.clients.end()), "online exactly when connected");
        online += p.Online ? 1 : 0;
        if (p.inGame) {
            check(r.world.has_value() && p.x >= 0 && p.y >= 0 && p.x < r.world->W &&
                      p.y < r.world->H,
                  "positions inside the map");
        }
        check(p.steps.size() <= 16, "step queue bound");
    }
    check(online == r.clients.size(), "every connection is an online player's");
    check(r.watchers.size() <= r.opts.watchCap && r.bans.size() <= r.opts.banCap,
          "observer and ban bounds");
    for (const auto& w : r.watchers) {
        check(w.cl->id == 0, "observers are never on the roster");
        for (const auto& [id, c] : r.clients) {
            check(c != w.cl, "observers are never on the roster");
        }
    }
    for (const auto& [a, b] : r.met) {
        const auto pa = r.players.find(a);
        const auto pb = r.players.find(b);
        if (pa != r.players.end() && pb != r.players.end() && pa->second.inGame &&
            pb->second.inGame) {
            check(pa->second.Group == pb->second.Group, "met players share a group");
        }
    }
    check(r.meets.size() == r.met.size(), "one meet per pair");
}

// One tick; when the room stands still, nobody may have moved after it.
void tickChecked(Server& srv) {
    Server::Impl& r = srv.Internals();
    std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> before;
    bool still = false;
    {
        server::OnRoomThread on(r);
        still = r.phase == proto::Phase::Game && r.frozen();
        for (const auto& [id, p] : r.players) {
            before[id] = {p.x, p.y};
        }
    }
    srv.Tick();
    if (!still) {
        return;
    }
    server::OnRoomThread on(r);
    for (const auto& [id, p] : r.players) {
        const auto it = before.find(id);
        check(it == before.end() || it->second == std::make_pair(p.x, p.y),
              "a paused room moves nobody");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManualClock clock;
    server::Options o;
    o.tickLoop = false;
    o.rosterCap = 6;
    o.queueCap = 32;
    o.watchCap = 2;
    o.banCap = 3;
    o.clock = clock.Fn();
    o.seed = [] { return std::int64_t{42}; };
    o.world = [](std::int64_t, std::int64_t, std::int64_t) {
        // Small, so that players meet; generated once, since the seed never changes and making
        // the noise under the sanitizers cost most of each input's time. A copy carries the
        // generator too, so every round spawns as a freshly made map would.
        static const game::World made = game::World::New(24, 12, 42);
        return made;
    };
    auto srv = Server::New("Fuzz", "tok", o);
    srv->Log = [](std::string_view) {};
    Server::Impl& r = srv->Internals();
    Fake fakes[Conns];

    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (!in.empty()) {
        const auto op = static_cast<std::uint8_t>(in[0]);
        in.remove_prefix(1);
        Fake& f = fakes[op % Conns];
        switch ((op >> 2) % 8) {
        case 0:
        case 1: { // a raw line, up to the next newline
            const std::size_t nl = std::min(in.find('\n'), in.size());
            feed(r, f, in.substr(0, nl));
            in.remove_prefix(std::min(nl + 1, in.size()));
            break;
        }
        case 2:
        case 3:
        case 4:
            if (!in.empty()) {
                feed(r, f, canned(static_cast<std::uint8_t>(in[0])));
                in.remove_prefix(1);
            }
            break;
        case 5:
            clock.Advance(std::chrono::milliseconds(50 + (op >> 5) * 700));
            tickChecked(*srv);
            break;
        case 6: // the connection ends
            if (f.admitted) {
                r.disconnect(*f.cl);
            }
            f = Fake{};
            break;
        default:
            srv->Start();
            break;
        }
        drain(r, fakes);
        invariants(r);
    }
    return 0;
}
