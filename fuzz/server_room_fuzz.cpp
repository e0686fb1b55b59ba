// The room's whole message handling without sockets: four fake connections send arbitrary (or
// nearly valid) lines, leave and come back, and the room ticks and starts rounds, in the order
// the input says. After every step the room's invariants must hold: positions inside the map,
// one player per id, the online players exactly those with a connection, groups that agree with
// the meetings, bounded roster and queues, and every queued message a line that decodes.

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
    switch (b % 5) {
    case 0:
        return std::string(R"({"t":"hello","name":")") + names[(b >> 3) % 8] +
               R"(","animal":"liska")" + ((b & 0x80) ? R"(,"token":"tok"})" : "}");
    case 1:
    case 2:
        return std::string(R"({"t":"step","d":")") + dirs[(b >> 3) % 4] + R"(","seq":)" +
               std::to_string(b >> 5) + "}";
    case 3:
        return R"({"t":"start"})";
    default:
        return R"({"t":"end"})";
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
        MutexLock lk(r.mu);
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
            if (c.doomed) {
                ending.push_back(i);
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
    MutexLock lk(r.mu);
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManualClock clock;
    server::Options o;
    o.tickLoop = false;
    o.rosterCap = 6;
    o.queueCap = 32;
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
            srv->Tick();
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
